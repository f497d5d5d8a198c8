/*
 * Builds Matroska files byte by byte from nested elements, parses them from memory and compares
 * the tracks, tags, clusters and frames that come out. The small builders return strings, so a
 * parent element is made by concatenating its children and wrapping them with el(). parse() runs
 * the reader in its required order, EBML header, segment, then load, and frames_of() fetches the
 * frame bytes through the same reader. The writer is tested by feeding its output to this reader,
 * so a round-trip failure can come from either side.
 */
#include "vorn/detail/mkv-ids.hh"
#include "vorn/mkv-reader.hh"
#include "vorn/mkv-writer.hh"

#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <system_error>

namespace ids = vorn::mkv::ids;

namespace {

class string_reader final : public vorn::mkv::reader {
public:
    explicit string_reader(std::string data) : _data(std::move(data)) {}
    // A read is all or nothing: 0 after copying len bytes, -1 if the range leaves the data. With
    // 10 bytes, pos 8 and len 3 reach 11 and fail, which is how a cut file shows itself to the
    // parser.
    int read(long long pos, long len, unsigned char* buf) override
    {
        // An empty read succeeds at whatever position, before the range check is made.
        if (len == 0)
            return 0;
        if (pos < 0 || len < 0 || static_cast<std::size_t>(pos) + len > _data.size())
            return -1;
        std::memcpy(buf, _data.data() + pos, static_cast<std::size_t>(len));
        return 0;
    }
    // Either pointer may be null. Both totals are equal because the whole file is in memory from
    // the start.
    int length(long long* total, long long* available) override
    {
        if (total)
            *total = static_cast<long long>(_data.size());
        if (available)
            *available = static_cast<long long>(_data.size());
        return 0;
    }

private:
    std::string _data;
};

// Writes the id big-endian without leading zero bytes: 0x4286 becomes 42 86. The length marker is
// already part of the id constant, so none is added; the i == 0 case gives id 0 one byte.
std::string id_bytes(std::uint32_t id)
{
    std::string s;
    for (int i = 3; i >= 0; --i)
        if (id >> (8 * i) || !s.empty() || i == 0)
            s += static_cast<char>(id >> (8 * i));
    return s;
}

// An element with a one- or two-byte size (payloads below 16383 bytes).
std::string el(std::uint32_t id, const std::string& payload)
{
    std::string s = id_bytes(id);
    // The top bit marks a one-byte size. 127 has to take the two-byte form, as 0x80 | 127 is 0xFF,
    // which means "unknown size". A payload of 300 (0x12C) gets 41 2C.
    if (payload.size() < 127)
        s += static_cast<char>(0x80 | payload.size());
    else
        s += std::string{static_cast<char>(0x40 | (payload.size() >> 8)),
                         static_cast<char>(payload.size() & 0xff)};
    return s + payload;
}

// The leading 01 announces an eight-byte size, and value bits that are all ones mean the size is
// unknown. Whatever the caller appends next becomes the element's content.
std::string unknown_size(std::uint32_t id)
{
    return id_bytes(id) + "\x01\xff\xff\xff\xff\xff\xff\xff";
}

std::string uint_el(std::uint32_t id, std::uint64_t v)
{
    std::string p;
    // The body runs at least once so that 0 still gets one payload byte; inserting at the front
    // makes the order big-endian, 1000 becoming 03 E8.
    do {
        p.insert(p.begin(), static_cast<char>(v & 0xff));
        v >>= 8;
    } while (v);
    return el(id, p);
}

std::string ebml_header(const std::string& doc_type = "webm")
{
    return el(ids::ebml, uint_el(ids::ebml_read_version, 1) + el(ids::doc_type, doc_type));
}

std::string tracks()
{
    return el(ids::tracks,
              el(ids::track_entry, uint_el(ids::track_number, 1) + uint_el(ids::track_type, 1) +
                                       el(ids::codec_id, "V_VP9") +
                                       el(ids::video, uint_el(ids::pixel_width, 16) +
                                                          uint_el(ids::pixel_height, 8))) +
                  el(ids::track_entry, uint_el(ids::track_number, 2) + uint_el(ids::track_type, 2) +
                                           el(ids::codec_id, "A_OPUS")));
}

// Block payload: track 1, relative time, flags, then the lace header and frames.
std::string block(unsigned track, std::int16_t time, unsigned flags, const std::string& rest)
{
    // The track number is a one-byte variable-length integer, hence the 0x80, and so must stay
    // below 127. The time is signed and big-endian: -5 becomes FF FB.
    return std::string{static_cast<char>(0x80 | track), static_cast<char>(time >> 8),
                       static_cast<char>(time & 0xff), static_cast<char>(flags)} +
           rest;
}

// The segment reads through the reader it was created on, so r is declared first and destroyed
// last. Holding r by pointer keeps its address unchanged when a parsed is moved.
struct parsed {
    std::unique_ptr<string_reader> r;
    std::unique_ptr<vorn::mkv::segment> seg;
};

parsed parse(const std::string& file)
{
    parsed p{std::make_unique<string_reader>(file), nullptr};
    long long pos = 0;
    vorn::mkv::ebml_header h;
    // Parsing the header moves pos past it, to where segment::create() looks for the segment.
    // Malformed input throws from here on; damage in clusters is only flagged by load().
    h.parse(*p.r, pos);
    p.seg = vorn::mkv::segment::create(*p.r, pos);
    p.seg->load();
    return p;
}

// Returns the frames of one track in file order, with laced blocks split into their frames.
std::vector<std::string> frames_of(parsed& p, unsigned track)
{
    std::vector<std::string> out;
    for (const auto& c : p.seg->clusters())
        for (const auto& b : c.entries)
            if (b.track_number == track)
                for (const auto& f : b.frames) {
                    std::string s(static_cast<std::size_t>(f.len), '\0');
                    EXPECT_EQ(f.read(*p.r, reinterpret_cast<unsigned char*>(s.data())), 0);
                    out.push_back(s);
                }
    return out;
}

} // namespace

TEST(MkvReader, LacingBlockGroupsAndUnknownSizes)
{
    // A lace starts with the frame count minus one, so 2 means three frames. The Xiph sizes add up
    // bytes until one is below 255: 2, then 255 + 45 = 300. In the EBML lace 0x83 is 3, and 0xBE
    // is 62 less the bias 63, so -1. The cluster has no size and ends where cluster2 begins.
    std::string cluster1 =
        unknown_size(ids::cluster) + uint_el(ids::cluster_timecode, 100) +
        el(ids::simple_block, block(1, 0, 0x80, "plain")) +
        // Xiph lacing: three frames of 2, 300 and the rest.
        el(ids::simple_block,
           block(1, 1, ids::xiph_lacing,
                 std::string{2, 2, '\xff', 45} + "ab" + std::string(300, 'x') + "tail")) +
        // EBML lacing: sizes 3, then 3 + (-1) = 2, then the rest.
        el(ids::simple_block,
           block(1, 2, ids::ebml_lacing, std::string{2, '\x83', '\xbe'} + "abc" + "de" + "fgh")) +
        // Fixed lacing: two frames of 3 bytes.
        el(ids::simple_block, block(1, 3, ids::fixed_lacing, std::string{1} + "123456")) +
        el(ids::simple_block, block(2, 3, 0, "audio")) +
        el(ids::block_group, el(ids::block, block(1, 4, 0, "grouped")));
    std::string cluster2 =
        el(ids::cluster, uint_el(ids::cluster_timecode, 200) + el(ids::void_element, "..") +
                             el(ids::simple_block, block(1, -5, 0x80, "last")));
    std::string tags =
        el(ids::tags,
           el(ids::tag, el(ids::targets, "") + el(ids::simple_tag, el(ids::tag_name, "Vorn16to12") +
                                                                       el(ids::tag_string, "1"))));
    // The explicit length 5 keeps the two zero bytes of padding in the string; the reader is
    // expected to strip them from the name.
    std::string file = ebml_header() + unknown_size(ids::segment) +
                       el(ids::info, uint_el(ids::timecode_scale, 1000) +
                                         el(ids::writing_app, std::string("app\0\0", 5))) +
                       tracks() + tags + cluster1 + cluster2;
    auto p = parse(file);
    EXPECT_FALSE(p.seg->damaged());
    EXPECT_EQ(p.seg->timecode_scale(), 1000u);
    EXPECT_EQ(p.seg->writing_app(), "app");
    ASSERT_EQ(p.seg->tracks().size(), 2u);
    EXPECT_EQ(p.seg->tracks()[0].codec_id, "V_VP9");
    EXPECT_EQ(p.seg->tracks()[0].video.pixel_width, 16u);
    EXPECT_EQ(p.seg->tracks()[1].type, 2u);
    ASSERT_EQ(p.seg->tags().size(), 1u);
    EXPECT_EQ(p.seg->tags()[0].simple_tags.at(0).name, "Vorn16to12");
    ASSERT_EQ(p.seg->clusters().size(), 2u);
    EXPECT_EQ(p.seg->clusters()[0].timecode, 100u);
    EXPECT_EQ(p.seg->clusters()[1].entries.at(0).relative_timecode, -5);
    EXPECT_TRUE(p.seg->clusters()[0].entries.at(0).keyframe);
    EXPECT_EQ(frames_of(p, 1),
              (std::vector<std::string>{"plain", "ab", std::string(300, 'x'), "tail", "abc", "de",
                                        "fgh", "123", "456", "grouped", "last"}));
    EXPECT_EQ(frames_of(p, 2), (std::vector<std::string>{"audio"}));
}

TEST(MkvReader, MalformedHeadersAreRefused)
{
    auto seg = unknown_size(ids::segment) + tracks();
    struct row {
        std::string file;
        const char* what;
    };
    // A first byte of 08 announces a five-byte integer, but an id has at most four. The nine-byte
    // track number likewise exceeds the eight bytes of an unsigned integer.
    for (const auto& [file, what] : {
             row{"", "mkv: element runs past its parent"},
             row{"\x1a\x45\xdf", "mkv: element runs past its parent"},
             row{el(0x1A45DFA2, "") + seg, "mkv: no EBML header"},
             row{ebml_header("avi") + seg, "mkv: not a Matroska file"},
             row{el(ids::ebml, uint_el(ids::ebml_read_version, 2)) + seg,
                 "mkv: unsupported EBML version"},
             row{ebml_header() + el(ids::info, ""), "mkv: no segment"},
             row{ebml_header() + std::string("\x08\x00\x00\x00\x00", 5),
                 "mkv: bad variable-length integer"},
             row{ebml_header() + unknown_size(ids::segment) +
                     el(ids::tracks, el(ids::track_entry, uint_el(ids::track_type, 1))),
                 "mkv: track without number"},
             row{ebml_header() + unknown_size(ids::segment) +
                     el(ids::info, uint_el(ids::timecode_scale, 0)),
                 "mkv: zero timecode scale"},
             row{ebml_header() + unknown_size(ids::segment) +
                     el(ids::tracks, el(ids::track_entry, el(ids::track_number, "123456789"))),
                 "mkv: bad unsigned integer"},
         }) {
        try {
            parse(file);
            ADD_FAILURE() << "accepted: " << what;
        } catch (const std::system_error& e) {
            // Only the start is compared, because what() of a system_error goes on with the text
            // of its code.
            EXPECT_EQ(std::string(e.what()).substr(0, std::strlen(what)), what);
        }
    }
}

TEST(MkvReader, DamagedClustersEndTheWalkKeepingEarlierBlocks)
{
    std::string head = ebml_header() + unknown_size(ids::segment) + tracks();
    std::string good = el(ids::cluster, el(ids::simple_block, block(1, 0, 0x80, "one")) +
                                            el(ids::simple_block, block(1, 1, 0, "two")));
    // A lace header claiming more bytes than the block has.
    std::string bad_lace =
        el(ids::cluster,
           el(ids::simple_block, block(1, 2, ids::xiph_lacing, std::string{1, 90} + "x")));
    // The lace announces a first frame of 90 bytes with one byte left. The walk stops there, so
    // the intact cluster after it adds no frames.
    auto p = parse(head + good + bad_lace + good);
    EXPECT_TRUE(p.seg->damaged());
    EXPECT_EQ(frames_of(p, 1), (std::vector<std::string>{"one", "two"}));

    // A file cut inside a cluster keeps the blocks before the cut.
    std::string whole = head + good + good;
    // The last three bytes are the payload "two", so the final block runs past the end while the
    // "one" before it is whole.
    auto q = parse(whole.substr(0, whole.size() - 3));
    EXPECT_TRUE(q.seg->damaged());
    EXPECT_EQ(frames_of(q, 1), (std::vector<std::string>{"one", "two", "one"}));
}

TEST(MkvWriter, RoundTripThroughOurReader)
{
    std::stringstream file;
    {
        vorn::mkv::segment_writer w(file);
        // A unit is 500000 ns, so frames 40 ms apart are 80 units apart.
        w.set_timecode_scale(500000);
        auto t = w.add_video_track(640, 480, "V_VP9");
        w.set_stereo_mode(1);
        w.set_display_size(320, 240);
        w.add_tag({{"Vorn16to12", "yes"}});
        std::string big(200000, 'z');
        for (unsigned i = 0; i < 40; ++i) {
            // Frame 7 grows to 200006 bytes, past what a two-byte element size can express.
            std::string frame = "frame" + std::to_string(i) + (i == 7 ? big : "");
            w.add_frame(frame.data(), frame.size(), t, i * 40000000ull, i % 10 == 0);
        }
        w.finalize();
        EXPECT_THROW(w.add_frame("x", 1, t, 0, true), std::logic_error);
    }
    auto p = parse(file.str());
    EXPECT_FALSE(p.seg->damaged());
    EXPECT_EQ(p.seg->timecode_scale(), 500000u);
    // The last frame starts at 39 * 80 = 3120; the duration also counts one more frame interval,
    // giving 3200.
    EXPECT_DOUBLE_EQ(p.seg->duration(), 40 * 80);
    ASSERT_EQ(p.seg->tracks().size(), 1u);
    const auto& v = p.seg->tracks()[0].video;
    EXPECT_EQ(v.pixel_width, 640u);
    EXPECT_EQ(v.display_height, 240u);
    EXPECT_EQ(v.stereo_mode, 1u);
    EXPECT_EQ(p.seg->tags().at(0).simple_tags.at(0).value, "yes");
    auto frames = frames_of(p, 1);
    ASSERT_EQ(frames.size(), 40u);
    EXPECT_EQ(frames[39], "frame39");
    EXPECT_EQ(frames[7].size(), 200006u);
    // Clusters start at key frames, and a cluster spans at most 32767 time units.
    EXPECT_EQ(p.seg->clusters().size(), 4u);
    // Frame 10 is the second key frame: 400 ms / 0.5 ms = 800. Entry 3 of its cluster is frame 13,
    // at 1040 - 800 = 240.
    EXPECT_EQ(p.seg->clusters()[1].timecode, 800u);
    EXPECT_TRUE(p.seg->clusters()[1].entries.at(0).keyframe);
    EXPECT_EQ(p.seg->clusters()[1].entries.at(3).relative_timecode, 240);
}

TEST(MkvWriter, AFailingStreamIsReported)
{
    std::stringstream file;
    vorn::mkv::segment_writer w(file);
    auto t = w.add_video_track(2, 2, "V_VP9");
    w.add_frame("a", 1, t, 0, true);
    // A stringstream throws nothing by itself on badbit, so the exception expected below has to
    // come from the writer noticing the failed stream during add_frame().
    file.setstate(std::ios::badbit);
    EXPECT_THROW(w.add_frame("b", 1, t, 1000000, false), std::runtime_error);
}
