#pragma once
// The model list document: the local model first, then every model an
// upstream declares, each identifier once.

#include <string>

#include "config/config.hpp"

namespace qf {

std::string build_models_list(const Config& config);

}  // namespace qf
