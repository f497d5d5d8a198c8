// Writing repository archives for the server's tests with chosen commit headers (authors and
// times), bypassing the commit path.
#pragma once

#include "vorn-test/model-fixture.hh"
#include "vorn/archive.hh"
#include "vorn/utility.hh"

#include <ctime>
#include <gtest/gtest.h>
#include <memory>

namespace vorn::test {

inline void put_entry(archive& a, std::uint32_t i, const commit_info& info,
                      const std::string& delta_bytes)
{
    char name[32];
    auto w = a.get_writer(to_string_lex(name, i));
    ASSERT_TRUE(w);
    std::stringbuf sb;
    ASSERT_TRUE(info.save(sb));
    std::string bytes = sb.str() + delta_bytes;
    w.write(bytes.data(), bytes.size());
    ASSERT_TRUE(w.flush());
}

// Appends commits with consecutive ids and the node ids they would get.
class archive_builder {
public:
    explicit archive_builder(const std::string& path)
        : _a(std::make_unique<archive>(path.c_str(), false))
    {
    }

    template <delta_type T>
    archive_builder& add(const std::string& who, std::uint64_t time, const delta<T>& d)
    {
        put_entry(*_a, _id, commit_info{_id, who, time, _next, T}, encode(d));
        ++_id;
        _next += new_node_count(d);
        return *this;
    }
    // Closes the archive, so that a model can open it.
    void close() { _a.reset(); }
    node_id next_nid() const { return _next; }

private:
    std::unique_ptr<archive> _a;
    std::uint32_t _id = 0;
    node_id _next = 1;
};

// A local time as a commit timestamp (milliseconds).
inline std::uint64_t local_ms(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return static_cast<std::uint64_t>(std::mktime(&tm)) * 1000 + static_cast<std::uint64_t>(ms);
}

// Sets the process's time zone for the local-time conversions of a test.
class time_zone {
public:
    explicit time_zone(const char* tz)
    {
        const char* old = std::getenv("TZ");
        _had = old != nullptr;
        if (old)
            _old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~time_zone()
    {
        if (_had)
            ::setenv("TZ", _old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool _had;
    std::string _old;
};

} // namespace vorn::test
