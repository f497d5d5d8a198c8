// ctest-labels: tsan
// The reading thread of the SWC loader: records arrive in file order across many batches, a
// malformed line or a failing stream ends them after every record before it, and a consumer
// that throws stops the reader instead of leaving it blocked.
#include "show/swc-records.hh"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace {

using vorn::show::swc_record;
using vorn::show::swc_records;

// n node lines in a chain, each followed by one annotation, a misc word every seventh node and
// an extra link every eleventh.
std::string chain(int n)
{
    std::string s = "# a comment\n";
    for (int i = 1; i <= n; i++) {
        s += std::to_string(i) + " 3 " + std::to_string(i) + " 0 0 1 " +
             std::to_string(i == 1 ? -1 : i - 1) + "\n";
        s += "#Vorn!" + std::to_string(i) + "@k" + std::to_string(i) + "=v\n";
        if (i % 7 == 0)
            s += "#Vorn!" + std::to_string(i) + "=00010000\n";
        if (i % 11 == 0 && i > 2)
            s += "#Vorn!" + std::to_string(i) + "/1\n";
    }
    return s;
}

// Compares the records with what a reader on the calling thread gives for the same text.
void expect_same_records(const std::string& text, bool want_ok)
{
    std::istringstream direct_in(text);
    vorn::swc_input direct(direct_in);
    std::istringstream in(text);
    swc_records records(in);
    std::size_t count = 0;
    bool ok = records.for_each([&](const swc_record& r) {
        while (direct.read() && direct._tag == vorn::swc_input::tag_comment) {
        }
        ASSERT_EQ(r.tag, direct._tag) << "record " << count;
        EXPECT_EQ(r.node.id, direct._node.id);
        EXPECT_EQ(r.node.par_id, direct._node.par_id);
        EXPECT_EQ(r.node.pos, direct._node.pos);
        EXPECT_EQ(r.misc, direct._misc);
        if (r.tag == vorn::swc_input::tag_annot) {
            EXPECT_EQ(r.key(), direct.key());
            EXPECT_EQ(r.value(), direct.value());
        }
        count++;
    });
    EXPECT_EQ(ok, want_ok);
    EXPECT_FALSE(direct.read()) << "records missing after " << count;
    EXPECT_GT(count, 3 * 4096u) << "more records than the batches hold at once";
}

TEST(SwcRecords, SameRecordsInFileOrder)
{
    expect_same_records(chain(20000), true);
    // A malformed line late in the file: every record before it, then the failure.
    expect_same_records(chain(20000) + "20001 3 x 0 0 1 -1\n" + chain(3), false);
}

// Serves a text 64 bytes at a time and throws once `chunks` chunks are served.
class failing_buf : public std::streambuf {
public:
    failing_buf(std::string s, int chunks) : _s(std::move(s)), _chunks(chunks) {}

protected:
    int_type underflow() override
    {
        if (_chunks-- == 0)
            throw std::runtime_error("disk gone");
        std::size_t n = std::min<std::size_t>(64, _s.size() - _at);
        if (n == 0)
            return traits_type::eof();
        setg(_s.data() + _at, _s.data() + _at, _s.data() + _at + n);
        _at += n;
        return traits_type::to_int_type(*gptr());
    }

private:
    std::string _s;
    std::size_t _at = 0;
    int _chunks;
};

TEST(SwcRecords, ErrorsReachTheLoadingThread)
{
    // The stream's exception after the records read before it.
    {
        failing_buf buf(chain(20000), 10000);
        std::istream in(&buf);
        in.exceptions(std::ios::badbit);
        swc_records records(in);
        std::size_t count = 0;
        try {
            records.for_each([&](const swc_record&) { count++; });
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "disk gone");
        }
        EXPECT_GT(count, 0u);
    }
    // The consumer's exception stops the reader while it waits for a free batch.
    for (int at : {0, 5000, 19999}) {
        std::istringstream in(chain(20000));
        swc_records records(in);
        int seen = 0;
        EXPECT_THROW(records.for_each([&](const swc_record&) {
            if (seen++ == at)
                throw std::runtime_error("dup node");
        }),
                     std::runtime_error);
        EXPECT_EQ(seen, at + 1);
    }
}

} // namespace
