#include "gather/etag.hh"

#include <charconv>
#include <chrono>
#include <sys/stat.h>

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

std::size_t make_etag(char (&out)[etag_buffer_size], const struct stat& st)
{
    using namespace std::chrono;
    // The file clock counts nanoseconds from its own epoch: the seconds are moved there first,
    // so that a time the system clock's nanoseconds could not hold still converts, and a time
    // the file clock cannot hold gives no tag (as the library's own last-write time does).
    std::int64_t secs =
        file_clock::from_sys(sys_seconds(seconds(st.st_mtim.tv_sec))).time_since_epoch().count();
    std::int64_t nanos;
    if (__builtin_mul_overflow(secs, std::int64_t{1000000000}, &nanos) ||
        __builtin_add_overflow(nanos, std::int64_t{st.st_mtim.tv_nsec}, &nanos))
        return 0;
    // Integer division truncates toward zero, also for times before the clock's epoch.
    return format_etag(out, nanos / 1000000);
}

} // namespace vorn
