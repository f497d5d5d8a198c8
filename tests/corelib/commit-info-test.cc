// ctest-labels: tsan
#include "vorn/commit-info.hh"
#include "vorn/mt-safety-locks.hh"
#include "vorn/timestamp.hh"

#include <cstdlib>
#include <ctime>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>

namespace {

using vorn::delta_type;

// Values without a name still give a text. For delta_type, 0 reads invalid and the other unnamed
// values tried here read invalid2, while tier and stage answer invalid. The tier values have gaps,
// hence the rows around 10 and 99.
TEST(CommitInfo, EnumerationNames)
{
    struct row {
        std::uint16_t value;
        std::string_view name;
    };
    const row types[] = {{0, "invalid"},
                         {1024, "invalid2"},
                         {1025, "add_edge_"},
                         {1026, "add_prop_"},
                         {1027, "chg_prop_"},
                         {1028, "add_patch_"},
                         {1029, "del_patch_"},
                         {1030, "proofread_"},
                         {1031, "reset_proofread_0_"},
                         {1032, "reset_proofread_"},
                         {1033, "invalid2"},
                         {static_cast<std::uint16_t>(0x10401u), "add_edge_"}, // low 16 bits
                         {0xFFFF, "invalid2"}};
    for (const auto& r : types)
        EXPECT_EQ(vorn::to_string(static_cast<delta_type>(r.value)), r.name) << r.value;

    const std::pair<unsigned, std::string_view> tiers[] = {
        {0, "root"},    {1, "admin"},   {2, "annotator"}, {3, "proofreader"}, {4, "restricted"},
        {5, "invalid"}, {10, "locked"}, {98, "invalid"},  {99, "nobody"},     {100, "invalid"}};
    for (const auto& [v, name] : tiers)
        EXPECT_EQ(vorn::to_string(static_cast<vorn::tier>(v)), name) << v;

    const std::pair<unsigned, std::string_view> stages[] = {
        {0, "initial"}, {1, "open"}, {2, "guarded"}, {3, "closed"}, {4, "frozen"}, {5, "invalid"}};
    for (const auto& [v, name] : stages)
        EXPECT_EQ(vorn::to_string(static_cast<vorn::stage>(v)), name) << v;
}

// Sets the process's time zone for one test and restores it afterwards.
class TimeZone : public testing::Test {
protected:
    // The zone belongs to the whole process, and tzset makes the C library read TZ again.
    void use(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    void SetUp() override
    {
        const char* old = std::getenv("TZ");
        _had = old != nullptr;
        // Copied, because a later setenv may invalidate the pointer that getenv returned.
        if (old)
            _old = old;
    }
    void TearDown() override
    {
        // An unset TZ is not the same as an empty one, so _had tells which of the two to bring
        // back.
        if (_had)
            setenv("TZ", _old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool _had{};
    std::string _old;
};

// The returned end alone bounds the text in buf; a null return, for a text that does not fit,
// becomes the word null.
std::string chars(std::uint64_t ts, bool long_form)
{
    char buf[64];
    char* end = vorn::timestamp_to_chars(buf, buf + sizeof buf, ts, long_form);
    return end ? std::string(buf, end) : std::string("null");
}

// One instant in several zones: 22:13:20 UTC is 06:13:20 on the next day eight hours east, so the
// date has to move with the hour. Offsets in TZ count westwards, the reverse of the sign in the
// output.
TEST_F(TimeZone, TextFormsInTwoZones)
{
    use("XST-8"); // eight hours east of UTC
    EXPECT_EQ(chars(1700000000042, true), "2023-11-15T06:13:20.042+0800");
    EXPECT_EQ(chars(1700000000042, false), "06:13:20 11/15/23");
    EXPECT_EQ(chars(1999, true), "1970-01-01T08:00:01.999+0800");
    EXPECT_EQ(chars(5, true), "1970-01-01T08:00:00.005+0800");

    vorn::commit_info ci{7, "alice", 1700000000000, 100, delta_type::add_edge_};
    std::ostringstream os;
    os << ci;
    EXPECT_EQ(os.str(),
              "id: 7; author: alice; time: 2023-11-15T06:13:20.000+0800; type: add_edge_");

    use("UTC0");
    EXPECT_EQ(chars(1700000000042, true), "2023-11-14T22:13:20.042+0000");
    EXPECT_EQ(chars(1700000000042, false), "22:13:20 11/14/23");
    use("YST3:30"); // west of UTC, with minutes
    EXPECT_EQ(chars(0, true), "1969-12-31T20:30:00.000-0330");
}

TEST_F(TimeZone, ShortBuffersAndHugeTimes)
{
    use("UTC0");
    const std::string full = "2023-11-14T22:13:20.042+0000";
    char buf[64];
    // The long form has 28 characters and a range of exactly 28 is enough, so no room is needed
    // for a terminator, while 27 gives null. The short form has the same edge at 17.
    EXPECT_EQ(vorn::timestamp_to_chars(buf, buf + full.size(), 1700000000042, true),
              buf + full.size());
    EXPECT_EQ(std::string(buf, full.size()), full);
    EXPECT_EQ(vorn::timestamp_to_chars(buf, buf + full.size() - 1, 1700000000042, true), nullptr);
    EXPECT_EQ(vorn::timestamp_to_chars(buf, buf + 17, 1700000000042, false), buf + 17);
    EXPECT_EQ(vorn::timestamp_to_chars(buf, buf + 16, 1700000000042, false), nullptr);
    EXPECT_EQ(vorn::timestamp_to_chars(buf, buf, 0, false), nullptr);

    // The largest timestamp still formats (its year has nine digits).
    vorn::commit_info ci{1, "", ~std::uint64_t{0}, 0, delta_type::invalid};
    std::ostringstream os;
    os << ci;
    EXPECT_EQ(os.str(), "id: 1; author: ; time: 584556019-04-03T14:25:51.615+0000; type: invalid");
}

// A run of timestamps through the shared texts reads as each one formatted alone: within a
// second and across seconds, across a change to summer time, alternating forms, the largest
// timestamp, and a buffer too short.
TEST_F(TimeZone, SharedTextsOfARun)
{
    // One hour east of UTC and two in summer, which begins on the last Sunday of March at 02:00
    // local time.
    use("CET-1CEST,M3.5.0,M10.5.0/3");
    const std::uint64_t spring = 1711846800000; // 2024-03-31T01:00:00Z, clocks go to 03:00
    const struct {
        std::uint64_t ts;
        bool long_form;
        // The first two rows share 01:59:59 at +0100, and the third, a millisecond later, opens
        // 03:00:00 at +0200. A room of 27 is one short for the long form, and the next row lies in
        // the same second, so a failed call must not spoil the one after it.
        std::size_t room;
    } run[] = {{spring - 1000, true, 64},
               {spring - 1, true, 64},
               {spring, true, 64},
               {spring + 7, true, 64},
               {spring + 7, false, 64},
               {spring + 999, true, 64},
               {spring + 1000, true, 27},
               {spring + 1001, true, 64},
               {~std::uint64_t{0}, true, 64},
               {~std::uint64_t{0} - 5, true, 64},
               {5, false, 64}};
    // One object serves the whole run, so a stale text kept from an earlier row would show up as a
    // difference.
    vorn::timestamp_texts texts;
    for (const auto& r : run) {
        SCOPED_TRACE(std::to_string(r.ts) + (r.long_form ? " long" : " short"));
        char want[64], got[64];
        char* want_end = vorn::timestamp_to_chars(want, want + r.room, r.ts, r.long_form);
        char* got_end = texts.to_chars(got, got + r.room, r.ts, r.long_form);
        // Ends the test when just one side failed, since the strings below need both ends.
        ASSERT_EQ(want_end == nullptr, got_end == nullptr);
        if (want_end) {
            EXPECT_EQ(std::string(got, got_end), std::string(want, want_end));
        }
    }
}

// Formatting waits for the process-wide broken-down-time lock.
TEST(Timestamp, FormattingHoldsTheTimeLock)
{
    std::unique_lock lock{vorn::MT_SAFETY_LOCKS::tmbuf};
    auto done = std::async(std::launch::async, [] { return chars(1700000000042, false); });
    // The other thread cannot finish while the lock is held here; a ready future would mean that
    // it formatted without the lock.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds{50}), std::future_status::timeout);
    // Has to come before get(), which would otherwise wait forever for a thread that waits for
    // this lock.
    lock.unlock();
    EXPECT_EQ(done.get().size(), 17u);
}

TEST(Timestamp, ClockConversions)
{
    using namespace std::chrono;
    EXPECT_EQ(vorn::to_timestamp(system_clock::time_point{}), 0u);
    // Parts of a millisecond are dropped, not rounded: 1999.999999 ms gives 1999.
    EXPECT_EQ(vorn::to_timestamp(system_clock::time_point{nanoseconds{1999999999}}), 1999u);
    EXPECT_EQ(vorn::from_timestamp(1999), system_clock::time_point{milliseconds{1999}});
    auto now = system_clock::now();
    auto ts = vorn::to_timestamp(now);
    // Because of that truncation, now lies at or after ts and before ts + 1, whatever its
    // fraction.
    EXPECT_LE(vorn::from_timestamp(ts), now);
    EXPECT_GT(vorn::from_timestamp(ts + 1), now);
}

} // namespace
