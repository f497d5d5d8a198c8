// Commit timestamps: unsigned 64-bit milliseconds since 1970-01-01T00:00:00 UTC, and their two
// text forms in local time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vorn {

// Nanoseconds since the epoch divided by 1,000,000, truncated toward zero.
std::uint64_t to_timestamp(std::chrono::system_clock::time_point tp);

std::chrono::system_clock::time_point from_timestamp(std::uint64_t ts);

// Writes the local time of `ts` into [first, last) without a terminator and returns the end of
// the text, or nullptr when it does not fit. Long form: 2023-11-15T06:13:20.042+0800; short
// form: 06:13:20 11/15/23.
char* timestamp_to_chars(char* first, char* last, std::uint64_t ts, bool long_form);

// timestamp_to_chars for a run of timestamps written while the time zone stays as it is, such
// as the commits of one listing: the text of a second is made once and reused, with its
// milliseconds, for the timestamps that follow in the same second. Each conversion to local
// time takes a process-wide lock, which threads that write listings at once would otherwise
// queue for commit after commit. One thread at a time.
class timestamp_texts {
public:
    char* to_chars(char* first, char* last, std::uint64_t ts, bool long_form);

private:
    std::uint64_t _seconds = 0;
    bool _long_form = false;
    std::size_t _size = 0; // 0: nothing made yet, or the last conversion failed
    char _text[96];
};

} // namespace vorn
