// URL keys of the downloader, built with libcurl's URL parser.
#pragma once

#include <string>
#include <string_view>

namespace vorn::curl_url_PRIV {

struct url_keys {
    std::string cache_key;  // the URL without user and password
    std::string origin_key; // scheme, host and port with the path "/"
    std::string path;       // the path as libcurl reports it
    std::string query;      // empty when absent
    std::string fragment;   // empty when absent
    std::string user;       // empty when absent
    std::string password;   // empty when absent
    std::string scheme;     // lower case: "file", "http" or "https"
};

// Parses a file:, http: or https: URL. Throws std::runtime_error "curl_url_set err" when libcurl
// refuses it and "curl_url_get err" when a part cannot be read; std::bad_alloc when no URL
// handle can be made.
url_keys parse_url(std::string_view url);

// Only the cache key of a URL.
std::string cache_key(std::string_view url);

// The reference from path p1 to path p2 (both absolute): from /r/a/1.webm, /r/b/2.webm gives
// ../b/2.webm, /r/a/2.webm gives 2.webm and /s/2.webm stays /s/2.webm.
std::string relative_ref(std::string_view p1, std::string_view p2);

} // namespace vorn::curl_url_PRIV
