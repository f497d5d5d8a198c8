// ctest-labels: tsan
// A helper thread leaves its creator's processor where it may run elsewhere, and keeps running
// where it may not.
#include "vorn/detail/helper-thread.hh"

#include <algorithm>
#include <gtest/gtest.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace {

// The processors the calling thread may run on.
std::vector<int> allowed_cpus()
{
    cpu_set_t set;
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    return cpus;
}

// Restricts the calling thread to cpus while it lives, then gives the old set back.
class pinned {
public:
    explicit pinned(const std::vector<int>& cpus)
    {
        ::sched_getaffinity(0, sizeof _old, &_old);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cpus)
            CPU_SET(c, &set);
        _ok = ::sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~pinned() { ::sched_setaffinity(0, sizeof _old, &_old); }
    bool ok() const { return _ok; }

private:
    cpu_set_t _old;
    bool _ok = false;
};

TEST(HelperThread, LeavesTheCreatorsProcessorWhenItMay)
{
    const std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 2)
        GTEST_SKIP() << "needs two processors";
    struct row {
        std::vector<int> creator; // the creator's processors
        bool moves;               // the helper leaves the one the creator is on
    };
    for (const row& r : {row{{cpus[0], cpus[1]}, true}, row{{cpus[0]}, false}}) {
        const pinned pin(r.creator);
        ASSERT_TRUE(pin.ok());
        bool ran = false;
        int helper_cpu = -1;
        std::vector<int> helper_cpus;
        std::thread t = vorn::start_helper_thread([&] {
            ran = true;
            helper_cpu = ::sched_getcpu();
            helper_cpus = allowed_cpus();
        });
        t.join();
        ASSERT_TRUE(ran);
        // The creator may move between its two processors before it starts the helper, so
        // which one the helper leaves is not known here: it keeps to the creator's others.
        EXPECT_EQ(helper_cpus.size(), r.moves ? r.creator.size() - 1 : r.creator.size());
        EXPECT_NE(std::find(helper_cpus.begin(), helper_cpus.end(), helper_cpu), helper_cpus.end());
        for (int c : helper_cpus)
            EXPECT_NE(std::find(r.creator.begin(), r.creator.end(), c), r.creator.end());
    }
}

} // namespace
