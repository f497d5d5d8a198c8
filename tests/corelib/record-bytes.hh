// Test helpers: records written to and read from byte strings given as hexadecimal text.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

namespace vorn_test {

// "01 0A ff" -> the three bytes; blanks are ignored.
inline std::string unhex(const std::string& text)
{
    std::string out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<char>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

inline std::string hex(const std::string& bytes)
{
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

// The bytes a record's save writes.
template <typename Save>
std::string saved(Save&& save)
{
    std::stringbuf sb;
    save(static_cast<std::streambuf&>(sb));
    return sb.str();
}

} // namespace vorn_test
