#pragma once
// What a configuration reload may change while serving.

#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace qf {

// The settings changed between `running` and `next` that take effect only at
// start-up: the listening address, logging, and what the shared outgoing
// client and statistics were built with. Their names as written in the file
// (section.key, or the section); empty when `next` can be swapped in.
std::vector<std::string_view> settings_needing_restart(const Config& running, const Config& next);

}  // namespace qf
