// Text handling of the HTTPS side that needs no server: the fixed pages, content types, the
// argument forms of the API, percent escapes, cookies, HTTP Basic credentials and the number
// lists of the account and stage changes. Everything here is a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::gather_http {

// The three HTML pages of the fixed answers.
extern const std::string_view page_400;
extern const std::string_view page_404;
extern const std::string_view page_500;

// The Content-Type of a file, by the extension of the whole path (from its last '.', letter case
// ignored); "application/octet-stream" for any other.
std::string_view content_type(std::string_view path);

// "/" PROJECT, optionally "/" FROM and "/" TO, each number a whole unsigned 32-bit decimal
// segment. from and to keep their values when their segments are absent.
bool parse_stats_args(std::string_view args, std::string& project, std::uint32_t& from,
                      std::uint32_t& to);

// "/" PROJECT "/" REST with a non-empty REST (which may hold further '/').
bool split_project_rest(std::string_view args, std::string_view& project, std::string_view& rest);

// A relative "VornWillGet" reference merged with the request target it came with.
std::string resolve_reference(std::string_view base, std::string_view value);

// The file part of a data path: '/'-separated segments, each non-empty, made of ASCII letters,
// digits, '_', '-' and '.', not beginning with '.' (so never "." or ".." and never the server's
// temporary names).
bool valid_file_segments(std::string_view file);

// Percent escapes decoded; none for a malformed escape.
std::optional<std::string> percent_decode(std::string_view s);

// The value of the cookie with exactly this name in a Cookie header ("a=1; b=2"), if any.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

// Standard base64 (with or without padding); none for anything else.
std::optional<std::string> base64_decode(std::string_view s);

// Lines NAME ":" NUMBER "\n" (empty lines skipped, the body ending with a line feed); false for
// any other shape.
bool parse_number_lines(std::string_view body,
                        std::vector<std::pair<std::string, std::uint32_t>>& out);

} // namespace vorn::gather_http
