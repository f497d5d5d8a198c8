#include "gather/wanted-list.hh"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using vorn::wanted_list;
using namespace std::chrono_literals;

struct download : wanted_list::waiter {
    int id = 0;
    explicit download(int i) : id(i) {}
};

std::shared_ptr<download> make(int id)
{
    return std::make_shared<download>(id);
}

const wanted_list::clock::time_point t0{std::chrono::hours(5)};

std::vector<int> ids(const std::vector<std::shared_ptr<wanted_list::waiter>>& v)
{
    std::vector<int> out;
    for (const auto& w : v)
        out.push_back(static_cast<const download&>(*w).id);
    return out;
}

// Each parked download may wait the time limit from when it was parked; the file is listed
// with it, and an arrival hands back its downloads newest first and keeps the file listed.
TEST(WantedList, ParkUntilTheLimitAndArrive)
{
    wanted_list l;
    EXPECT_EQ(l.park_limit, 2min);
    l.park_limit = 90s;
    EXPECT_EQ(l.park("p", "a.bin", make(1), t0), t0 + 90s);
    EXPECT_EQ(l.park("p", "a.bin", make(2), t0 + 5s), t0 + 95s);
    EXPECT_TRUE(l.listed("p", "a.bin"));
    EXPECT_FALSE(l.listed("q", "a.bin"));
    EXPECT_EQ(l.waiting("p", "a.bin"), 2u);
    EXPECT_EQ(ids(l.arrived("p", "a.bin")), (std::vector<int>{2, 1}));
    EXPECT_EQ(l.waiting("p", "a.bin"), 0u);
    EXPECT_TRUE(l.listed("p", "a.bin"));
    EXPECT_TRUE(l.arrived("p", "a.bin").empty());
    EXPECT_TRUE(l.arrived("p", "never.bin").empty());
}

// Unpark takes out exactly the one download, wherever it is, and nothing for another file.
TEST(WantedList, UnparkTakesOutOneDownload)
{
    wanted_list l;
    auto d1 = make(1), d2 = make(2), d3 = make(3);
    l.park("p", "a.bin", d1, t0);
    l.park("p", "a.bin", d2, t0);
    l.park("p", "a.bin", d3, t0);
    l.unpark("p", "b.bin", *d2);
    l.unpark("q", "a.bin", *d2);
    EXPECT_EQ(l.waiting("p", "a.bin"), 3u);
    l.unpark("p", "a.bin", *d2);
    l.unpark("p", "a.bin", *d2);
    EXPECT_EQ(ids(l.arrived("p", "a.bin")), (std::vector<int>{3, 1}));
}

// The caps: downloads per file, per project (over all its files), and entries per project;
// a refused park lists the file all the same when there is room for the entry, and other
// projects are not affected.
TEST(WantedList, CapsPerFileProjectAndEntries)
{
    wanted_list l;
    EXPECT_EQ(l.park_per_file, 16u);
    EXPECT_EQ(l.park_per_project, 256u);
    EXPECT_EQ(l.entries_per_project, 65536u);
    l.park_per_file = 2;
    l.park_per_project = 3;
    l.entries_per_project = 4;
    int id = 0;
    EXPECT_TRUE(l.park("p", "a", make(++id), t0));
    EXPECT_TRUE(l.park("p", "a", make(++id), t0));
    EXPECT_FALSE(l.park("p", "a", make(++id), t0)); // the file is full
    EXPECT_EQ(l.waiting("p", "a"), 2u);
    EXPECT_TRUE(l.park("p", "b", make(++id), t0));
    EXPECT_FALSE(l.park("p", "c", make(++id), t0)); // the project is full
    EXPECT_FALSE(l.listed("p", "c"));
    EXPECT_EQ(l.waiting_in("p"), 3u);
    EXPECT_TRUE(l.park("q", "a", make(++id), t0));
    // Room again once one of them has gone.
    l.arrived("p", "b");
    EXPECT_TRUE(l.park("p", "c", make(++id), t0));
    // Entries: a, b, c listed; a fourth is still taken, a fifth is not, nor parked on.
    l.note("p", "d");
    l.note("p", "d");
    EXPECT_TRUE(l.listed("p", "d"));
    l.note("p", "e");
    EXPECT_FALSE(l.listed("p", "e"));
    l.arrived("p", "a");
    EXPECT_FALSE(l.park("p", "e", make(++id), t0));
    EXPECT_FALSE(l.listed("p", "e"));
    l.note("q", "e");
    EXPECT_TRUE(l.listed("q", "e"));
    // Entries a listing drops make room again: only c, waited for, stays.
    EXPECT_EQ(l.list_since("p", 99), "4:c\n");
    for (const char* f : {"e", "f", "g", "h"})
        l.note("p", f);
    EXPECT_TRUE(l.listed("p", "g"));
    EXPECT_FALSE(l.listed("p", "h"));
}

// The listing: the project's files listed after since, in listing order, and those with
// downloads waiting whatever their number; files listed up to since and waited for by none are
// dropped, and a later note lists them again under a new number.
TEST(WantedList, ListSinceKeepsNewOrWaitedFiles)
{
    wanted_list l;
    l.note("p", "z.bin");     // 1
    l.note("q", "other.bin"); // 2
    l.note("p", "a.bin");     // 3
    auto d = make(1);
    l.park("p", "m.bin", d, t0); // 4
    l.note("p", "z.bin");        // listed already: keeps 1
    EXPECT_EQ(l.list_since("p", 0), "1:z.bin\n3:a.bin\n4:m.bin\n");
    EXPECT_EQ(l.list_since("p", 3), "4:m.bin\n");
    EXPECT_FALSE(l.listed("p", "z.bin"));
    EXPECT_FALSE(l.listed("p", "a.bin"));
    EXPECT_TRUE(l.listed("q", "other.bin"));
    EXPECT_EQ(l.list_since("p", 9), "4:m.bin\n"); // waited for
    l.unpark("p", "m.bin", *d);
    EXPECT_EQ(l.list_since("p", 9), "");
    EXPECT_FALSE(l.listed("p", "m.bin"));
    l.note("p", "z.bin");
    EXPECT_EQ(l.list_since("p", 0), "5:z.bin\n");
    EXPECT_EQ(l.list_since("none", 0), "");
}

} // namespace
