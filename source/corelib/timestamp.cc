/*
 * Converts between system clock time points and unsigned milliseconds since 1970, and prints such
 * stamps as local time in a long or a short form. The free functions first run a one-time check of
 * the clock's epoch. Text goes into the caller's range without a terminating NUL, and the result
 * is the end of the text, or null on failure. A caching method keeps the last text and rewrites
 * only the milliseconds while the second stays the same.
 */
#include "vorn/timestamp.hh"

#include "vorn/assert.hh"
#include "vorn/mt-safety-locks.hh"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace vorn {

namespace {

using std::chrono::system_clock;

// Checks once that the system clock counts from 1970-01-01T00:00:00 UTC: local 1970-01-01
// 32:00:00 lies after the epoch in every zone, and its calendar time minus the zone offset must
// be exactly 32 hours.
void check_epoch_once()
{
    static const bool checked = [] {
        std::time_t t;
        double offset_s;
        {
            std::lock_guard lock{MT_SAFETY_LOCKS::tmbuf};
            std::tm local{};
            local.tm_year = 70;
            local.tm_mon = 0;
            local.tm_mday = 1;
            // mktime normalises hour 32 to 08:00 on 2 January. At UTC+2, t is 30 h; its UTC fields
            // read back as local time give t2 = 28 h, so the offset is -2 h and 30 - (-2 + 32) =
            // 0.
            local.tm_hour = 32;
            local.tm_isdst = -1;
            t = std::mktime(&local);
            std::tm utc{};
            gmtime_r(&t, &utc);
            utc.tm_isdst = -1;
            std::time_t t2 = std::mktime(&utc);
            offset_s = std::difftime(t2, t);
        }
        auto offset = std::chrono::milliseconds{std::llround(offset_s * 1000)};
        auto t0 = system_clock::from_time_t(t) - (offset + std::chrono::milliseconds{115200000});
        // clang-format off
        vorn_assert(t0==std::chrono::system_clock::time_point{});
        // clang-format on
        return true;
    }();
    (void)checked;
}

// Appends the zone offset as +hhmm from tm_gmtoff, for a strftime whose %z is not that form.
std::size_t zone_offset(char* out, const std::tm& tm)
{
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0)
        off = -off;
    // Seconds of the offset are dropped: -12600 gives 210 minutes, printed as -0330.
    off /= 60;
    return static_cast<std::size_t>(
        std::snprintf(out, 6, "%c%02ld%02ld", sign, (off / 60) % 100, off % 60));
}

// Writes the milliseconds of ts into the long form that ends at end (before the zone offset).
void put_millis(char* end, std::uint64_t ts)
{
    // The positions count back from the end of the whole text, zone included, so they hold only
    // for a zone of exactly five characters.
    const auto ms = static_cast<unsigned>(ts % 1000);
    end[-8] = static_cast<char>('0' + ms / 100);
    end[-7] = static_cast<char>('0' + ms / 10 % 10);
    end[-6] = static_cast<char>('0' + ms % 10);
}

} // namespace

std::uint64_t to_timestamp(system_clock::time_point tp)
{
    check_epoch_once();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    return static_cast<std::uint64_t>(ns / 1000000);
}

system_clock::time_point from_timestamp(std::uint64_t ts)
{
    check_epoch_once();
    // Stamps up to 9223372036854 fit the signed 64-bit nanosecond count.
    auto ns = std::chrono::nanoseconds{static_cast<std::int64_t>(ts * 1000000u)};
    return system_clock::time_point{std::chrono::duration_cast<system_clock::duration>(ns)};
}

char* timestamp_to_chars(char* first, char* last, std::uint64_t ts, bool long_form)
{
    check_epoch_once();
    auto seconds = static_cast<std::time_t>(ts / 1000);
    char text[96];
    std::size_t n;
    {
        std::lock_guard lock{MT_SAFETY_LOCKS::tmbuf};
        std::tm tm{};
        if (!localtime_r(&seconds, &tm))
            return nullptr;
        if (long_form) {
            // The "sss" is literal text that reserves three places for put_millis.
            n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.sss", &tm);
            if (n == 0)
                return nullptr;
            char zone[16];
            std::size_t z = std::strftime(zone, sizeof zone, "%z", &tm);
            if (z != 5)
                z = zone_offset(zone, tm);
            std::memcpy(text + n, zone, z);
            n += z;
            put_millis(text + n, ts);
        } else {
            n = std::strftime(text, sizeof text, "%H:%M:%S %m/%d/%y", &tm);
            if (n == 0)
                return nullptr;
        }
    }
    // The order is tested first, since a negative difference would turn into a huge size. Nothing
    // has been written to the caller's range yet.
    if (last < first || n > static_cast<std::size_t>(last - first))
        return nullptr;
    std::memcpy(first, text, n);
    return first + n;
}

char* timestamp_texts::to_chars(char* first, char* last, std::uint64_t ts, bool long_form)
{
    const std::uint64_t seconds = ts / 1000;
    // Stamps 5120 and 5980 share second 5, so the second one reuses the text. A size of 0 marks an
    // empty cache, also after a failed format.
    if (_size == 0 || seconds != _seconds || long_form != _long_form) {
        char* end = timestamp_to_chars(_text, _text + sizeof _text, ts, long_form);
        _size = end ? static_cast<std::size_t>(end - _text) : 0;
        if (_size == 0)
            return nullptr;
        _seconds = seconds;
        _long_form = long_form;
    }
    if (last < first || _size > static_cast<std::size_t>(last - first))
        return nullptr;
    std::memcpy(first, _text, _size);
    // The digits are patched in the caller's copy; the cached text keeps those of the stamp that
    // filled it.
    if (long_form)
        put_millis(first + _size, ts);
    return first + _size;
}

} // namespace vorn
