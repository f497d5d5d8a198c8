#include "record-bytes.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/seed.hh"
#include "vorn/commit-info.hh"
#include "vorn/delta.hh"
#include "vorn/streambuf.hh"

#include <cstdlib>
#include <gtest/gtest.h>
#include <random>

namespace {

using vorn::delta;
using vorn::delta_traits;
using vorn::delta_type;
using vorn::misc_attr;
using vorn::node_attr;
using vorn_test::hex;
using vorn_test::unhex;

template <delta_type T>
std::string save(const delta<T>& d)
{
    return vorn_test::saved(
        [&](std::streambuf& sb) { EXPECT_TRUE((delta_traits<void, T>::save(d, sb))); });
}

// Loads a payload from `bytes` followed by a trailing marker byte, which must stay unread.
template <delta_type T>
bool load(delta<T>& d, const std::string& bytes)
{
    std::stringbuf sb{bytes + "\x5A"};
    bool ok = delta_traits<void, T>::load(d, sb);
    if (ok) {
        EXPECT_EQ(sb.sgetc(), 0x5A);
    }
    return ok;
}

template <delta_type T>
void expect_golden(const delta<T>& d, const char* bytes)
{
    EXPECT_EQ(hex(save(d)), hex(unhex(bytes))) << vorn::to_string(T);
    delta<T> back;
    ASSERT_TRUE(load(back, unhex(bytes))) << vorn::to_string(T);
    EXPECT_EQ(back, d) << vorn::to_string(T);
}

TEST(DeltaRecord, WorkedPayloads)
{
    const misc_attr r1{0x3800u};
    expect_golden(
        delta<delta_type::add_edge_>{
            {0, 0}, {7, 0}, {{{1000, 2000, 3000}, r1}, {{1010, 1990, 3000}, r1}, {{0, 0, 0}, {}}}},
        "00 00 07 00 03 D0 0F A0 1F F0 2E 80 70 14 13 00 00 E3 0F 8B 1F EF 2E FF DF 01");
    expect_golden(delta<delta_type::add_prop_>{{0, 0}, {{1024, 2048, -1024}, 0x3802u}, "note=hi"},
                  "00 00 80 10 80 20 FF 0F 82 70 07 6E 6F 74 65 3D 68 69");
    expect_golden(delta<delta_type::chg_prop_>{42, "state=end"},
                  "2A 09 73 74 61 74 65 3D 65 6E 64");
    expect_golden(delta<delta_type::add_patch_>{{{1, {5, 0}}},
                                                {{2, "root=a"}, {0xFFFFFFFF, "log text"}},
                                                {{{}, 0}, {{{100, 100, 100}, r1}, 1}}},
                  "01 01 05 00 02 02 06 72 6F 6F 74 3D 61 FF FF FF FF 0F 08 6C 6F 67 20 74 65 78 "
                  "74 02 00 00 00 00 00 C8 01 C8 01 C8 01 80 E0 01 02");
    expect_golden(delta<delta_type::del_patch_>{{{5, "note"}}, {10, 11, 12}},
                  "01 05 04 6E 6F 74 65 03 0A 02 02");
    expect_golden(delta<delta_type::proofread_>{{100, 101, 99}}, "03 64 02 03");
    expect_golden(delta<delta_type::reset_proofread_0_>{{7, 9, 8}, {}}, "03 07 04 01 00");
    expect_golden(
        delta<delta_type::reset_proofread_>{vorn::group_node_list({7, 9, 8, 20}), {{9, "state"}}},
        "04 21 07 00 0B 01 09 05 73 74 61 74 65");
}

TEST(DeltaRecord, EmptyPayloadsAndDifferencedParents)
{
    expect_golden(delta<delta_type::add_edge_>{}, "00 00 00 00 00");
    expect_golden(delta<delta_type::add_prop_>{}, "00 00 00 00 00 00 00");
    expect_golden(delta<delta_type::chg_prop_>{}, "00 00");
    expect_golden(delta<delta_type::add_patch_>{}, "00 00 00");
    expect_golden(delta<delta_type::del_patch_>{}, "00 00");
    expect_golden(delta<delta_type::proofread_>{}, "00");
    expect_golden(delta<delta_type::reset_proofread_0_>{}, "00 00");
    expect_golden(delta<delta_type::reset_proofread_>{}, "00 00");

    // Parents 5, 3, 0x80000000 are the fifth differenced column: 5, -2, 0x7FFFFFFD.
    expect_golden(delta<delta_type::add_patch_>{{}, {}, {{{}, 5}, {{}, 3}, {{}, 0x80000000u}}},
                  "00 00 03 00 00 00 00 05 00 00 00 00 03 00 00 00 00 FA FF FF FF 0F");
}

TEST(DeltaRecord, CommitHeader)
{
    vorn::commit_info ci{1, "alice", 1700000000000, 100, delta_type::add_edge_};
    const char* bytes = "01 05 61 6C 69 63 65 80 D0 95 FF BC 31 64 81 08";
    EXPECT_EQ(hex(vorn_test::saved([&](std::streambuf& sb) { EXPECT_TRUE(ci.save(sb)); })), bytes);
    vorn::commit_info back;
    std::stringbuf sb{unhex(bytes)};
    ASSERT_TRUE(back.load(sb));
    EXPECT_EQ(back, ci);

    vorn::commit_info big{0xFFFFFFFF, "", ~std::uint64_t{0}, 0xFFFFFFFF,
                          static_cast<delta_type>(0xFFFF)};
    EXPECT_EQ(hex(vorn_test::saved([&](std::streambuf& s) { big.save(s); })),
              "FF FF FF FF 0F 00 FF FF FF FF FF FF FF FF FF 01 FF FF FF FF 0F FF FF 03");
}

// Random payloads of every type, with random field values.
class random_payloads {
public:
    explicit random_payloads(unsigned seed) : _rng{seed} {}

    std::uint32_t u32()
    {
        switch (_rng() % 4) {
        case 0:
            return _rng() % 4;
        case 1:
            return _rng() % 300;
        default:
            return static_cast<std::uint32_t>(_rng());
        }
    }
    std::size_t count() { return _rng() % 4 == 0 ? 0 : _rng() % 40; }
    std::string text()
    {
        std::string s(_rng() % 20, 'a');
        for (auto& c : s)
            c = static_cast<char>(_rng());
        return s;
    }
    vorn::link_id place() { return {u32(), u32()}; }
    node_attr attr()
    {
        return {{static_cast<std::int32_t>(u32()), static_cast<std::int32_t>(u32()),
                 static_cast<std::int32_t>(u32())},
                misc_attr{u32()}};
    }
    std::vector<vorn::prop_entry> props()
    {
        std::vector<vorn::prop_entry> v(count());
        for (auto& p : v)
            p = {u32(), text()};
        return v;
    }
    std::vector<std::uint32_t> ids()
    {
        std::vector<std::uint32_t> v(count());
        for (auto& i : v)
            i = u32();
        return v;
    }

    template <delta_type T>
    delta<T> make()
    {
        delta<T> d;
        if constexpr (T == delta_type::add_edge_) {
            d.left = place();
            d.right = place();
            d.nodes.resize(count());
            for (auto& n : d.nodes)
                n = attr();
        } else if constexpr (T == delta_type::add_prop_) {
            d = {place(), attr(), text()};
        } else if constexpr (T == delta_type::chg_prop_) {
            d = {u32(), text()};
        } else if constexpr (T == delta_type::add_patch_) {
            d.links.resize(count());
            for (auto& l : d.links)
                l = {u32(), place()};
            d.props = props();
            d.nodes.resize(count());
            for (auto& n : d.nodes)
                n = {attr(), u32()};
        } else if constexpr (T == delta_type::del_patch_) {
            d = {props(), ids()};
        } else if constexpr (T == delta_type::proofread_) {
            d.nodes = ids();
        } else {
            d = {ids(), props()};
        }
        return d;
    }

private:
    std::mt19937 _rng;
};

// A whole commit file: the header, then the payload, then whatever follows in the stream.
template <delta_type T>
void commit_file_round_trip(random_payloads& gen, unsigned seed)
{
    for (int i = 0; i < 30; ++i) {
        const delta<T> d = gen.template make<T>();
        vorn::commit_info ci{gen.u32(), gen.text(), gen.u32() * 1000ull, gen.u32(), T};
        std::stringbuf out;
        ASSERT_TRUE(ci.save(out));
        ASSERT_TRUE((delta_traits<void, T>::save(d, out)));
        const std::string file = out.str();

        std::stringbuf in{file + file};
        for (int copy = 0; copy < 2; ++copy) {
            vorn::commit_info ci2;
            delta<T> d2 = gen.template make<T>(); // loading replaces earlier contents
            ASSERT_TRUE(ci2.load(in));
            ASSERT_EQ(ci2, ci) << "seed " << seed;
            ASSERT_TRUE((delta_traits<void, T>::load(d2, in)));
            ASSERT_EQ(d2, d) << "seed " << seed << " type " << vorn::to_string(T);
        }
        EXPECT_EQ(in.sgetc(), std::char_traits<char>::eof());

        // Every cut inside the payload is an incomplete record.
        const std::string payload = save(d);
        for (std::size_t cut = 0; cut < payload.size(); ++cut) {
            std::stringbuf part{payload.substr(0, cut)};
            delta<T> d3;
            ASSERT_FALSE((delta_traits<void, T>::load(d3, part))) << cut << " seed " << seed;
        }
    }
}

TEST(DeltaRecord, CommitFilesRoundTrip)
{
    const unsigned seed = vorn::test::test_seed();
    random_payloads gen{seed};
    commit_file_round_trip<delta_type::add_edge_>(gen, seed);
    commit_file_round_trip<delta_type::add_prop_>(gen, seed);
    commit_file_round_trip<delta_type::chg_prop_>(gen, seed);
    commit_file_round_trip<delta_type::add_patch_>(gen, seed);
    commit_file_round_trip<delta_type::del_patch_>(gen, seed);
    commit_file_round_trip<delta_type::proofread_>(gen, seed);
    commit_file_round_trip<delta_type::reset_proofread_0_>(gen, seed);
    commit_file_round_trip<delta_type::reset_proofread_>(gen, seed);
}

// Commit files stored back to back in a memory file, each larger than the reader's 4 KiB blocks,
// read through the memory file's stream buffer: every header and payload ends where the next
// begins.
TEST(DeltaRecord, CommitFilesInMemoryFile)
{
    const unsigned seed = vorn::test::test_seed();
    std::mt19937 rng{seed};
    std::vector<vorn::commit_info> headers;
    std::vector<delta<delta_type::add_edge_>> edges;
    std::string bytes;
    for (std::uint32_t i = 0; i < 5; ++i) {
        delta<delta_type::add_edge_> d{{}, {i + 1, 0}, {}};
        for (std::size_t k = 0, n = 500 + rng() % 1500; k < n; ++k)
            d.nodes.push_back({{static_cast<std::int32_t>(rng()), static_cast<std::int32_t>(rng()),
                                static_cast<std::int32_t>(rng())},
                               misc_attr{static_cast<std::uint32_t>(rng())}});
        vorn::commit_info ci{i, std::string(rng() % 5000, 'w'), 1700000000000u + i, 100 * i,
                             delta_type::add_edge_};
        bytes += vorn_test::saved([&](std::streambuf& sb) { ci.save(sb); });
        bytes += save(d);
        headers.push_back(std::move(ci));
        edges.push_back(std::move(d));
    }
    auto sb = vorn::make_streambuf(vorn::test::make_mem_file(bytes));
    for (std::size_t i = 0; i < headers.size(); ++i) {
        vorn::commit_info ci;
        delta<delta_type::add_edge_> d;
        ASSERT_TRUE(ci.load(*sb));
        ASSERT_EQ(ci, headers[i]);
        ASSERT_TRUE((delta_traits<void, delta_type::add_edge_>::load(d, *sb)));
        ASSERT_EQ(d, edges[i]) << "seed " << seed;
    }
    vorn::commit_info none;
    EXPECT_FALSE(none.load(*sb));
}

// Counts and lengths far beyond the input are refused as incomplete, without allocating them.
TEST(DeltaRecord, HugeCountsAreIncomplete)
{
    const char* inputs[] = {
        "FF FF FF FF 0F",                   // proofread_: 2^32 - 1 node ids, none present
        "00 00 00 00 FF FF FF FF FF FF 07", // add_edge_: 2^51 nodes
    };
    delta<delta_type::proofread_> pr;
    std::stringbuf a{unhex(inputs[0])};
    EXPECT_FALSE((delta_traits<void, delta_type::proofread_>::load(pr, a)));
    delta<delta_type::add_edge_> ed;
    std::stringbuf b{unhex(inputs[1])};
    EXPECT_FALSE((delta_traits<void, delta_type::add_edge_>::load(ed, b)));
    vorn::commit_info ci;
    std::stringbuf c{unhex("01 FF FF FF FF 0F 61")}; // an author of 4 GiB with one byte
    EXPECT_FALSE(ci.load(c));
    // A number longer than its field is refused with an error.
    std::stringbuf d{unhex("01 00 00 00 80 80 04")}; // type 0x10000 does not fit 16 bits
    EXPECT_THROW(ci.load(d), std::runtime_error);
}

} // namespace
