// The project's home page, shown by the about dialog and the programs' usage texts.
#pragma once

namespace vorn {

inline constexpr const char home_page[] = "https://vornproject.org/";

} // namespace vorn
