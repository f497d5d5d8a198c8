// Commit timestamps: unsigned 64-bit milliseconds since 1970-01-01T00:00:00 UTC, and their two
// text forms in local time.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorn {

// Nanoseconds since the epoch divided by 1,000,000, truncated toward zero.
std::uint64_t to_timestamp(std::chrono::system_clock::time_point tp);

std::chrono::system_clock::time_point from_timestamp(std::uint64_t ts);

// Writes the local time of `ts` into [first, last) without a terminator and returns the end of
// the text, or nullptr when it does not fit. Long form: 2023-11-15T06:13:20.042+0800; short
// form: 06:13:20 11/15/23.
char* timestamp_to_chars(char* first, char* last, std::uint64_t ts, bool long_form);

} // namespace vorn
