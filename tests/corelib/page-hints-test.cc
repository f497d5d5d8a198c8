// Faulting pages in and dropping them, checked against the kernel's own account of which pages
// are resident (mincore).
#include "vorn/page-hints.hh"

#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// A private anonymous mapping of small pages, none of them resident yet.
class mapping {
public:
    explicit mapping(std::size_t pages) : _bytes(pages * page)
    {
        void* p =
            ::mmap(nullptr, _bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        _p = static_cast<unsigned char*>(p);
        // A huge page would make a write to one page resident all its neighbours.
        ::madvise(p, _bytes, MADV_NOHUGEPAGE);
    }
    mapping(const mapping&) = delete;
    mapping& operator=(const mapping&) = delete;
    ~mapping() { ::munmap(_p, _bytes); }

    unsigned char* at(std::size_t pg) const { return _p + pg * page; }
    std::vector<bool> resident() const
    {
        std::vector<unsigned char> v(_bytes / page);
        if (::mincore(_p, _bytes, v.data()) != 0)
            throw std::runtime_error("mincore failed");
        std::vector<bool> r;
        for (unsigned char c : v)
            r.push_back(c & 1);
        return r;
    }
    // Whether every byte of page pg is b.
    bool all(std::size_t pg, unsigned char b) const
    {
        for (std::size_t i = 0; i < page; ++i)
            if (at(pg)[i] != b)
                return false;
        return true;
    }

private:
    std::size_t _bytes;
    unsigned char* _p;
};

// The range both hints get below: half of page 0, pages 1 to 5 whole, a few bytes of page 6.
void* range_start(const mapping& m)
{
    return m.at(0) + page / 2;
}
const std::size_t range_bytes = page / 2 + 5 * page + 10;

TEST(PageHints, PopulateFaultsInTheWholePagesAndKeepsTheirBytes)
{
    mapping m(8);
    // Pages 1 and 2 hold data already (a grown array's old part); 3 to 5 are untouched.
    std::memset(m.at(1), 0xA5, 2 * page);
    vorn::populate_pages(range_start(m), range_bytes);
    EXPECT_EQ(m.resident(), (std::vector<bool>{false, true, true, true, true, true, false, false}));
    EXPECT_TRUE(m.all(1, 0xA5) && m.all(2, 0xA5));
    EXPECT_TRUE(m.all(3, 0) && m.all(4, 0) && m.all(5, 0));

    // Less than one whole page: nothing.
    mapping small(2);
    vorn::populate_pages(small.at(0) + 1, 2 * page - 2);
    vorn::populate_pages(small.at(0), 0);
    EXPECT_EQ(small.resident(), (std::vector<bool>{false, false}));
}

TEST(PageHints, ReleaseDropsTheWholePagesOnly)
{
    mapping m(8);
    for (std::size_t pg = 0; pg < 8; ++pg)
        std::memset(m.at(pg), static_cast<int>(0x10 + pg), page);
    vorn::release_pages(range_start(m), range_bytes);
    EXPECT_EQ(m.resident(),
              (std::vector<bool>{true, false, false, false, false, false, true, true}));
    for (std::size_t pg = 1; pg <= 5; ++pg)
        EXPECT_TRUE(m.all(pg, 0)) << "page " << pg;
    // The partial pages at either end (an allocator's header, say) and the pages after stay.
    for (std::size_t pg : {0, 6, 7})
        EXPECT_TRUE(m.all(pg, static_cast<unsigned char>(0x10 + pg))) << "page " << pg;
}

} // namespace
