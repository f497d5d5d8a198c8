// URL keys of the downloader.
#include "vorn/detail/curl-url.hh"

#include <curl/curl.h>
#include <memory>
#include <new>
#include <stdexcept>

namespace vorn::curl_url_PRIV {

namespace {

struct url_deleter {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using url_ptr = std::unique_ptr<CURLU, url_deleter>;

url_ptr dup(const url_ptr& u)
{
    url_ptr d(curl_url_dup(u.get()));
    if (!d)
        throw std::bad_alloc();
    return d;
}

void set(const url_ptr& u, CURLUPart part, const char* value)
{
    if (curl_url_set(u.get(), part, value, 0) != CURLUE_OK)
        throw std::runtime_error("curl_url_set err");
}

// A part's text; a missing optional part reads as empty.
std::string get(const url_ptr& u, CURLUPart part, bool optional = false)
{
    char* text = nullptr;
    CURLUcode rc = curl_url_get(u.get(), part, &text, 0);
    if (rc != CURLUE_OK) {
        if (optional && (rc == CURLUE_NO_USER || rc == CURLUE_NO_PASSWORD ||
                         rc == CURLUE_NO_QUERY || rc == CURLUE_NO_FRAGMENT))
            return {};
        throw std::runtime_error("curl_url_get err");
    }
    std::unique_ptr<char, decltype(&curl_free)> hold(text, &curl_free);
    return std::string(text);
}

url_ptr parse(std::string_view url)
{
    url_ptr u(curl_url());
    if (!u)
        throw std::bad_alloc();
    set(u, CURLUPART_URL, std::string(url).c_str());
    std::string scheme = get(u, CURLUPART_SCHEME);
    if (scheme != "file" && scheme != "http" && scheme != "https")
        throw std::runtime_error("curl_url_set err");
    return u;
}

std::string without_login(const url_ptr& u)
{
    url_ptr d = dup(u);
    set(d, CURLUPART_USER, nullptr);
    set(d, CURLUPART_PASSWORD, nullptr);
    return get(d, CURLUPART_URL);
}

} // namespace

url_keys parse_url(std::string_view url)
{
    url_ptr u = parse(url);
    url_keys k;
    k.scheme = get(u, CURLUPART_SCHEME);
    k.user = get(u, CURLUPART_USER, true);
    k.password = get(u, CURLUPART_PASSWORD, true);
    k.path = get(u, CURLUPART_PATH);
    k.query = get(u, CURLUPART_QUERY, true);
    k.fragment = get(u, CURLUPART_FRAGMENT, true);
    k.cache_key = without_login(u);
    url_ptr o = dup(u);
    set(o, CURLUPART_USER, nullptr);
    set(o, CURLUPART_PASSWORD, nullptr);
    set(o, CURLUPART_PATH, "/");
    set(o, CURLUPART_QUERY, nullptr);
    set(o, CURLUPART_FRAGMENT, nullptr);
    k.origin_key = get(o, CURLUPART_URL);
    return k;
}

std::string cache_key(std::string_view url)
{
    return without_login(parse(url));
}

std::string relative_ref(std::string_view p1, std::string_view p2)
{
    std::size_t n = std::min(p1.size(), p2.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < n && p1[i] == p2[i]; ++i)
        if (p1[i] == '/')
            k = i;
    if (k == 0)
        return std::string(p2);
    std::string ref;
    for (std::size_t i = k + 1; i < p1.size(); ++i)
        if (p1[i] == '/')
            ref += "../";
    ref.append(p2.substr(k + 1));
    return ref;
}

} // namespace vorn::curl_url_PRIV
