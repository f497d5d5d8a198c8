// The error categories of libcurl's easy and multi codes.
#include "vorn/downloader.hh"

#include <cerrno>
#include <curl/curl.h>

namespace vorn {

namespace {

// Lets libcurl's easy codes travel in std::error_code and std::system_error. Callers can test them
// against std::errc without knowing libcurl, because default_error_condition translates those that
// have an errno counterpart.
class curl_easy_category_t final : public std::error_category {
public:
    const char* name() const noexcept override { return "curl_easy"; }
    std::string message(int code) const override
    {
        const char* text = curl_easy_strerror(static_cast<CURLcode>(code));
        // Building a std::string from a null pointer is undefined, hence the fallback text.
        return text ? text : "Unknown error";
    }
    std::error_condition default_error_condition(int code) const noexcept override
    {
        switch (code) {
        case CURLE_OK:
            return {0, std::generic_category()};
        case CURLE_UNSUPPORTED_PROTOCOL:
            return {EPROTONOSUPPORT, std::generic_category()};
        case CURLE_NOT_BUILT_IN:
            return {EOPNOTSUPP, std::generic_category()};
        case CURLE_OUT_OF_MEMORY:
            return {ENOMEM, std::generic_category()};
        case CURLE_OPERATION_TIMEDOUT:
            // An error_code holding CURLE_OPERATION_TIMEDOUT thereby compares equal to
            // std::errc::timed_out.
            return {ETIMEDOUT, std::generic_category()};
        case CURLE_LOGIN_DENIED:
            return {EACCES, std::generic_category()};
        case CURLE_AGAIN:
            return {EAGAIN, std::generic_category()};
        default:
            // Codes without a counterpart stay in this category and match only themselves.
            return {code, *this};
        }
    }
};

// Separate from the easy category because the two code sets overlap in number but not in meaning.
class curl_multi_category_t final : public std::error_category {
public:
    const char* name() const noexcept override { return "curl_multi"; }
    std::string message(int code) const override
    {
        const char* text = curl_multi_strerror(static_cast<CURLMcode>(code));
        return text ? text : "Unknown error";
    }
    std::error_condition default_error_condition(int code) const noexcept override
    {
        switch (code) {
        case CURLM_OK:
            return {0, std::generic_category()};
        case CURLM_OUT_OF_MEMORY:
            return {ENOMEM, std::generic_category()};
        default:
            return {code, *this};
        }
    }
};

} // namespace

const std::error_category& curl_easy_category() noexcept
{
    // Categories are compared by address, so all callers must get this one object.
    static const curl_easy_category_t cat;
    return cat;
}

const std::error_category& curl_multi_category() noexcept
{
    static const curl_multi_category_t cat;
    return cat;
}

} // namespace vorn
