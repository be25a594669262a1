#pragma once
// The page's files, compiled in from src/dashboard/assets.

#include <string_view>

namespace qf::dashboard {

std::string_view page_html();
std::string_view page_script();

}  // namespace qf::dashboard
