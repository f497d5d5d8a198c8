/*
 * Decides whether user names, project names and text fields are acceptable, and turns a refusal
 * into an exception or a plain bool. Both user name entry points share one scanner, so they cannot
 * disagree about a name. Project names are judged by check_name, whose null result means
 * acceptance.
 */
#include "gather/name-check.hh"

#include "vorn/ascii-tables.hh"
#include "vorn/utility.hh"

#include <stdexcept>
#include <string>

namespace vorn {
namespace {

// ASCII only, whatever the locale; bytes above 127 are neither.
bool is_letter(char c)
{
    return AsciiTables::of(c).cls == AsciiTables::letter;
}

bool is_digit(char c)
{
    return AsciiTables::of(c).cls == AsciiTables::digit;
}

const char* reason(Parser_PRIV::error_code code)
{
    return Parser_PRIV::ErrorStrs::_error_strs[code];
}

// The reason a user name is refused, or null. `invalid_chars` tells the reason that has a
// message of its own.
const char* username_problem(std::string_view name, bool& invalid_chars) noexcept
{
    // Set before any return, because both callers pass an uninitialised bool and check_username
    // reads it.
    invalid_chars = false;
    if (name.empty())
        return reason(Parser_PRIV::empty);
    if (!is_letter(name[0]))
        return reason(Parser_PRIV::start_non_letter);
    bool after_dot = false;
    // The first character is already known to be a letter, so a leading dot is reported as a
    // non-letter start.
    for (std::size_t i = 1; i < name.size(); ++i) {
        char c = name[i];
        if (is_letter(c) || is_digit(c)) {
            after_dot = false;
        } else if (c == '.') {
            if (after_dot)
                return reason(Parser_PRIV::consecutive_dots);
            after_dot = true;
        } else if (after_dot) {
            // The dot rule wins over the character rule here: "a.-" gives end_with_dot, while "a-"
            // gives invalid characters.
            return reason(Parser_PRIV::end_with_dot);
        } else {
            invalid_chars = true;
            return "invalid characters";
        }
    }
    // Catches a dot in last place, which no later character could expose: "ann." leaves the loop
    // with after_dot still true.
    if (after_dot)
        return reason(Parser_PRIV::end_with_dot);
    return nullptr;
}

} // namespace

std::size_t check_username(std::string_view name)
{
    bool invalid_chars;
    if (const char* why = username_problem(name, invalid_chars)) {
        if (invalid_chars)
            throw std::runtime_error("Username contains invalid characters.");
        throw std::runtime_error(std::string("Username invalid: ") + why);
    }
    return name.size();
}

void check_project_name(std::string_view name)
{
    if (const char* why = check_name(name.data(), static_cast<int>(name.size())))
        throw std::runtime_error(std::string("Illegal project name: ") + why);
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
        // Where char is signed, the byte 0xC3 would compare as -61 and count as a control
        // character; unsigned, it is 195 and passes.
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
