// Reading a project's access-list file. One rule a line; empty lines and lines beginning with
// "#" are skipped:
//   "*" [":" tier]              a pair (99, tier) that applies to every user left
//   "@" threshold [":" tier]    a pair (threshold, tier)
//   user [":" tier]             the user's own tier
// A missing tier is 0: the user keeps the account tier.
#include "gather/env.hh"
#include "vorn/ascii-tables.hh"
#include "vorn/print.hh"

#include <algorithm>
#include <charconv>
#include <istream>
#include <stdexcept>
#include <system_error>

namespace vorn {
namespace {

constexpr std::uint32_t star_threshold = 99;

bool is_letter(char c)
{
    return AsciiTables::of(c).cls == AsciiTables::letter;
}

bool is_digit(char c)
{
    return AsciiTables::of(c).cls == AsciiTables::digit;
}

[[noreturn]] void invalid_user(Parser_PRIV::error_code code)
{
    throw std::runtime_error(std::string("username invalid: ") +
                             Parser_PRIV::ErrorStrs::_error_strs[code]);
}

// Reads an unsigned 32-bit decimal at pos and moves pos past it. A missing number throws the
// parser's invalid-argument error, one beyond 32 bits its out-of-range error.
std::uint32_t read_number(std::string_view line, std::size_t& pos)
{
    std::uint32_t value = 0;
    const char* begin = line.data() + pos;
    const char* end = line.data() + line.size();
    std::errc ec = std::errc::invalid_argument;
    const char* stop = begin;
    if (begin != end && is_digit(*begin)) {
        auto res = std::from_chars(begin, end, value);
        ec = res.ec;
        stop = res.ptr;
    }
    if (ec != std::errc{})
        throw std::system_error(std::make_error_code(ec));
    pos = static_cast<std::size_t>(stop - line.data());
    return value;
}

// The optional ":" tier at pos that must end the line; 0 when the line ends at pos.
std::uint32_t read_tier(std::string_view line, std::size_t pos)
{
    if (pos == line.size())
        return 0;
    if (line[pos] != ':')
        throw std::runtime_error("invalid sep");
    ++pos;
    std::uint32_t tier = read_number(line, pos);
    if (pos != line.size())
        throw std::runtime_error("extra chars");
    return tier;
}

// The user name at the start of the line; returns its length.
std::size_t read_user(std::string_view line)
{
    if (!is_letter(line[0]))
        invalid_user(Parser_PRIV::start_non_letter);
    std::size_t pos = 1;
    while (pos < line.size()) {
        char c = line[pos];
        if (c == '.') {
            if (line[pos - 1] == '.')
                invalid_user(Parser_PRIV::consecutive_dots);
        } else if (!is_letter(c) && !is_digit(c)) {
            break;
        }
        ++pos;
    }
    if (line[pos - 1] == '.')
        invalid_user(Parser_PRIV::end_with_dot);
    return pos;
}

} // namespace

std::unique_ptr<gather_env::acl> read_acl(std::istream& in)
{
    auto list = std::make_unique<gather_env::acl>();
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::string_view text = line;
        if (text[0] == '*') {
            list->pairs.emplace_back(star_threshold, read_tier(text, 1));
        } else if (text[0] == '@') {
            std::size_t pos = 1;
            std::uint32_t threshold = read_number(text, pos);
            list->pairs.emplace_back(threshold, read_tier(text, pos));
        } else {
            std::size_t len = read_user(text);
            std::uint32_t tier = read_tier(text, len);
            std::string name(text.substr(0, len));
            auto [it, inserted] = list->users.try_emplace(name, tier);
            if (!inserted) {
                print("overriding acl for ", name);
                it->second = tier;
            }
        }
    }
    if (!in.eof())
        throw std::runtime_error("Failed to read acl list.");
    if (list->users.empty() && list->pairs.empty())
        return nullptr;
    std::stable_sort(list->pairs.begin(), list->pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return list;
}

} // namespace vorn
