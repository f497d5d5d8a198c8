// The project's home page, shown by the about dialog and the programs' usage texts and
// written into the header of generated SWC files.
#pragma once

namespace vorn {

inline constexpr const char home_page[] = "https://vorn.example.org/";

} // namespace vorn
