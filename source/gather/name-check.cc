#include "gather/name-check.hh"

#include "vorn/text-utils.hh"

#include <stdexcept>
#include <string>

namespace vorn {
namespace {

// ASCII only, whatever the locale; bytes above 127 are neither.
bool is_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The reason a user name is refused, or null. `invalid_chars` tells the reason that has a
// message of its own.
const char* username_problem(std::string_view name, bool& invalid_chars) noexcept
{
    invalid_chars = false;
    if (name.empty())
        return "empty";
    if (!is_letter(name[0]))
        return "start with non-letter";
    bool after_dot = false;
    for (std::size_t i = 1; i < name.size(); ++i) {
        char c = name[i];
        if (is_letter(c) || is_digit(c)) {
            after_dot = false;
        } else if (c == '.') {
            if (after_dot)
                return "consecutive dots";
            after_dot = true;
        } else if (after_dot) {
            return "end with dot";
        } else {
            invalid_chars = true;
            return "invalid characters";
        }
    }
    if (after_dot)
        return "end with dot";
    return nullptr;
}

} // namespace

std::size_t check_username(std::string_view name)
{
    bool invalid_chars;
    if (const char* reason = username_problem(name, invalid_chars)) {
        if (invalid_chars)
            throw std::runtime_error("Username contains invalid characters.");
        throw std::runtime_error(std::string("Username invalid: ") + reason);
    }
    return name.size();
}

void check_project_name(std::string_view name)
{
    if (const char* reason = check_name(name.data(), static_cast<int>(name.size())))
        throw std::runtime_error(std::string("Illegal project name: ") + reason);
}

bool valid_username(std::string_view name) noexcept
{
    bool invalid_chars;
    return username_problem(name, invalid_chars) == nullptr;
}

bool valid_project_name(std::string_view name) noexcept
{
    // Longer names than an int can count are not names.
    if (name.size() > 0x7fffffff)
        return false;
    return check_name(name.data(), static_cast<int>(name.size())) == nullptr;
}

bool has_control_char(std::string_view text) noexcept
{
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f)
            return true;
    }
    return false;
}

void check_text_field(std::string_view text, std::string_view what)
{
    if (has_control_char(text))
        throw std::runtime_error(std::string(what) + " contains a control character.");
}

} // namespace vorn
