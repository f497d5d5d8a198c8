// Checks of names and texts that reach the server's files and paths.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn {

// Returns the name's length when it is a valid user name (a letter, then letters, digits and
// single dots, not ending with a dot); throws std::runtime_error "Username invalid: " + reason
// or "Username contains invalid characters." otherwise.
std::size_t check_username(std::string_view name);

// Returns when the name is a valid project name; throws std::runtime_error
// "Illegal project name: " + reason otherwise.
void check_project_name(std::string_view name);

// The same checks without an exception.
bool valid_username(std::string_view name) noexcept;
bool valid_project_name(std::string_view name) noexcept;

// Whether a text holds a control character (below 0x20, or 0x7F): such a text could break a
// line of the accounts or projects file.
bool has_control_char(std::string_view text) noexcept;

// Throws std::runtime_error what + " contains a control character." when it does.
void check_text_field(std::string_view text, std::string_view what);

} // namespace vorn
