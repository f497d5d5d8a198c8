// The tag the static-file handler sends as ETag: the file's last-write time in milliseconds on
// the file clock, as a signed decimal between double quotes.
#pragma once

#include <cstddef>
#include <cstdint>

struct stat;

namespace vorn {

// Room for the longest tag: two quotes, a sign and 19 digits.
inline constexpr std::size_t etag_buffer_size = 24;

// Writes the tag of the file whose status is st (taken from the descriptor the answer is sent
// from) into out and returns the number of characters written; 0, and nothing written, when its
// time lies beyond what the file clock can hold.
std::size_t make_etag(char (&out)[etag_buffer_size], const struct stat& st);

// Writes the tag of a millisecond count; returns the number of characters written.
std::size_t format_etag(char (&out)[etag_buffer_size], std::int64_t millis);

} // namespace vorn
