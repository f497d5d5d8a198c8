#include "gather/etag.hh"

#include <charconv>
#include <chrono>
#include <system_error>

namespace vorn {

std::size_t format_etag(char (&out)[etag_buffer_size], std::int64_t millis)
{
    char* p = out;
    *p++ = '"';
    auto res = std::to_chars(p, out + etag_buffer_size - 1, millis);
    p = res.ptr;
    *p++ = '"';
    return static_cast<std::size_t>(p - out);
}

std::size_t make_etag(char (&out)[etag_buffer_size], const std::filesystem::path& path)
{
    std::error_code ec;
    auto time = std::filesystem::last_write_time(path, ec);
    if (ec)
        return 0;
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    // Integer division truncates toward zero, also for times before the clock's epoch.
    return format_etag(out, static_cast<std::int64_t>(nanos.count() / 1000000));
}

} // namespace vorn
