// The Matroska reader. Elements are read header by header through the reader; only the parts
// of the segment that a cube file needs are interpreted, everything else is skipped by size.
#include "vorn/mkv-reader.hh"

#include "vorn/detail/mkv-ids.hh"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

namespace vorn::mkv {
namespace {

[[noreturn]] void malformed(const char* what)
{
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            std::string("mkv: ") + what);
}

[[noreturn]] void read_failed()
{
    throw std::system_error(std::make_error_code(std::io_errc::stream), "mkv: read failed");
}

// Strings longer than this (names, codec ids, tag values) are refused.
constexpr std::uint64_t max_string = 1 << 20;
// Lace headers are read in one piece of at most this many bytes.
constexpr long max_lace_header = 1 << 16;

// Positions are absolute file offsets, not offsets in the parent, so an element can be handed from
// one method to another and read later. The range [data, end) is half-open; an empty payload has
// data == end.
struct element {
    std::uint32_t id = 0;
    long long start = 0; // first byte of the id
    long long data = 0;  // first byte of the payload
    long long end = 0;   // one past the payload (the limit for an unknown size)
    bool unknown_size = false;
    long long size() const { return end - data; }
};

// An unknown-size cluster does not state where it ends. cluster_children takes the first of these
// ids, none of which can be a child of a cluster, as the sign that the cluster is over.
bool is_top_level(std::uint32_t id)
{
    return id == ids::cluster || id == ids::cues || id == ids::tags || id == ids::tracks ||
           id == ids::info || id == ids::seek_head || id == ids::chapters ||
           id == ids::attachments || id == ids::segment || id == ids::ebml;
}

// Keeps no position of its own: callers pass offsets in and get them back. Its reads all go
// through bytes, which turns a non-zero result into an exception.
class element_reader {
public:
    explicit element_reader(reader& r) : _r(r) {}

    void bytes(long long pos, long len, unsigned char* out)
    {
        if (_r.read(pos, len, out) != 0)
            read_failed();
    }

    // A variable-length integer at pos, inside [pos, limit). For ids the marker bit is kept.
    std::uint64_t vint(long long& pos, long long limit, bool is_id, bool* all_ones = nullptr)
    {
        if (pos >= limit)
            malformed("element runs past its parent");
        unsigned char first;
        bytes(pos, 1, &first);
        // The count of leading zero bits gives the length: 0x80 has clz 24 and so length 1, 0x40
        // has clz 25 and length 2. __builtin_clz is undefined for 0, so a zero byte is mapped to
        // 9, which the next check refuses for ids and sizes alike.
        int len = first ? __builtin_clz(static_cast<unsigned>(first)) - 23 : 9;
        if (len > (is_id ? 4 : 8))
            malformed("bad variable-length integer");
        // Checked before the remaining bytes are fetched, so nothing beyond the parent is read.
        // pos moves only at the very end, so a throw leaves it unchanged.
        if (limit - pos < len)
            malformed("element runs past its parent");
        unsigned char b[8];
        b[0] = first;
        if (len > 1)
            bytes(pos + 1, len - 1, b + 1);
        // Clearing the marker leaves the value: 0x41 0x02 gives 1, then 1 << 8 | 2 = 258.
        std::uint64_t v = is_id ? first : first & (0xffu >> len);
        // A size whose value bits are all set means "unknown", as in 0xff, where both sides are
        // 0x7f. At length 8 the mask is 0, so the first byte always passes and the other seven
        // decide.
        bool ones = v == (0xffu >> len);
        for (int i = 1; i < len; ++i) {
            v = v << 8 | b[i];
            ones = ones && b[i] == 0xff;
        }
        if (all_ones)
            *all_ones = ones;
        pos += len;
        return v;
    }

    // The element header at pos inside [pos, limit). Known sizes must fit the parent.
    element header(long long pos, long long limit, bool* truncated = nullptr)
    {
        element e;
        e.start = pos;
        e.id = static_cast<std::uint32_t>(vint(pos, limit, true));
        bool unknown = false;
        std::uint64_t size = vint(pos, limit, false, &unknown);
        e.data = pos;
        if (unknown) {
            e.unknown_size = true;
            // Only an upper bound: the caller has to find the real end itself or refuse the
            // element.
            e.end = limit;
        } else {
            // Comparing with the room left, instead of adding size to pos first, avoids overflow
            // on a huge size. vint never moves pos beyond limit, so the difference cannot be
            // negative.
            if (size > static_cast<std::uint64_t>(limit - pos)) {
                // A caller that can use a cut-off element passes truncated. It must start out
                // false, because it is only ever set here, not cleared.
                if (!truncated)
                    malformed("element runs past its parent");
                *truncated = true;
                e.end = limit;
            } else {
                e.end = pos + static_cast<long long>(size);
            }
        }
        return e;
    }

    // Bytes are big-endian: 01 00 gives 256. More than eight would overrun b. An empty payload
    // gives 0, provided the reader accepts a zero-length read.
    std::uint64_t uint(const element& e)
    {
        if (e.unknown_size || e.size() > 8)
            malformed("bad unsigned integer");
        unsigned char b[8];
        bytes(e.data, static_cast<long>(e.size()), b);
        std::uint64_t v = 0;
        for (long long i = 0; i < e.size(); ++i)
            v = v << 8 | b[i];
        return v;
    }

    double float_value(const element& e)
    {
        unsigned char b[8];
        if (e.unknown_size || (e.size() != 0 && e.size() != 4 && e.size() != 8))
            malformed("bad float");
        if (e.size() == 0)
            return 0;
        bytes(e.data, static_cast<long>(e.size()), b);
        std::uint64_t v = 0;
        for (long long i = 0; i < e.size(); ++i)
            v = v << 8 | b[i];
        // The bytes are gathered into an integer and its bits copied, so the result does not
        // depend on the host's byte order: 3f 80 00 00 becomes 0x3f800000, which is 1.0f.
        if (e.size() == 4) {
            auto w = static_cast<std::uint32_t>(v);
            float f;
            std::memcpy(&f, &w, 4);
            return f;
        }
        double d;
        std::memcpy(&d, &v, 8);
        return d;
    }

    std::string string(const element& e)
    {
        // The cap comes first because the string is allocated at the declared size before any of
        // it is read.
        if (e.unknown_size || static_cast<std::uint64_t>(e.size()) > max_string)
            malformed("bad string");
        std::string s(static_cast<std::size_t>(e.size()), '\0');
        bytes(e.data, static_cast<long>(e.size()), reinterpret_cast<unsigned char*>(s.data()));
        // Strings may be padded with NUL bytes.
        s.resize(std::strlen(s.c_str()));
        return s;
    }

    // Calls fn(child) for every child of a master element with a known size.
    template <typename Fn>
    void children(const element& parent, Fn&& fn)
    {
        if (parent.unknown_size)
            malformed("unknown size not allowed here");
        long long pos = parent.data;
        while (pos < parent.end) {
            // Without a truncated flag, a child that reaches past its parent throws. A header
            // takes at least two bytes, so the loop always advances, and c.end never exceeds
            // parent.end.
            element c = header(pos, parent.end);
            if (c.unknown_size)
                malformed("unknown size not allowed here");
            fn(c);
            // The next position comes from the child's header, not from what fn read, so fn can
            // ignore a child simply by returning.
            pos = c.end;
        }
    }

    reader& _r;
};

} // namespace

// On success pos is left just after the header; on a throw it is unchanged, though the fields may
// already be overwritten. The fields are reset first, so an element absent from the file leaves
// its default and not a value from an earlier parse.
void ebml_header::parse(reader& r, long long& pos)
{
    element_reader er(r);
    long long total = 0;
    if (r.length(&total, nullptr) != 0)
        read_failed();
    element e = er.header(pos, total);
    if (e.id != ids::ebml)
        malformed("no EBML header");
    *this = ebml_header{};
    er.children(e, [&](const element& c) {
        switch (c.id) {
        case ids::ebml_version:
            version = er.uint(c);
            break;
        case ids::ebml_read_version:
            read_version = er.uint(c);
            break;
        case ids::ebml_max_id_length:
            max_id_length = er.uint(c);
            break;
        case ids::ebml_max_size_length:
            max_size_length = er.uint(c);
            break;
        case ids::doc_type:
            doc_type = er.string(c);
            break;
        case ids::doc_type_version:
            doc_type_version = er.uint(c);
            break;
        case ids::doc_type_read_version:
            doc_type_read_version = er.uint(c);
            break;
        default:
            break;
        }
    });
    // The bounds match vint, which takes ids of up to 4 bytes and sizes of up to 8. The test waits
    // until all children are read, since they may come in any order.
    if (read_version != 1 || max_id_length > 4 || max_size_length > 8)
        malformed("unsupported EBML version");
    if (doc_type != "webm" && doc_type != "matroska")
        malformed("not a Matroska file");
    pos = e.end;
}

// Only locates the segment's payload; its children are read later by load.
std::unique_ptr<segment> segment::create(reader& r, long long pos)
{
    element_reader er(r);
    long long total = 0;
    if (r.length(&total, nullptr) != 0)
        read_failed();
    // A truncated file may declare a segment longer than the data; the walk stops at the end.
    bool unknown = false;
    long long p = pos;
    auto id = er.vint(p, total, true);
    if (id != ids::segment)
        malformed("no segment");
    auto size = er.vint(p, total, false, &unknown);
    long long end = total;
    // With p = 50 and total = 1000, a size of 400 ends the segment at 450, while a size of 5000 or
    // an unknown one ends it at 1000.
    if (!unknown && size < static_cast<std::uint64_t>(total - p))
        end = p + static_cast<long long>(size);
    return std::unique_ptr<segment>(new segment(r, p, end));
}

// Stores results straight into the segment as they are read, so an exception leaves what was read
// before it in place. Faults in info, tracks or tags leave load as exceptions; faults in a cluster
// or in a header read by load only set _damaged.
struct segment_parser {
    segment& s;
    element_reader er;

    void info(const element& e)
    {
        er.children(e, [&](const element& c) {
            switch (c.id) {
            case ids::timecode_scale:
                s._timecode_scale = er.uint(c);
                // Block times are multiples of this scale, so zero would put every frame at the
                // same instant.
                if (s._timecode_scale == 0)
                    malformed("zero timecode scale");
                break;
            case ids::duration:
                s._duration = er.float_value(c);
                break;
            case ids::muxing_app:
                s._muxing_app = er.string(c);
                break;
            case ids::writing_app:
                s._writing_app = er.string(c);
                break;
            default:
                break;
            }
        });
    }

    // A track is appended only once its entry has been read whole, with the children in any order.
    // A number of 0 counts as missing and throws out of load.
    void tracks(const element& e)
    {
        er.children(e, [&](const element& te) {
            if (te.id != ids::track_entry)
                return;
            track t;
            er.children(te, [&](const element& c) {
                switch (c.id) {
                case ids::track_number:
                    t.number = er.uint(c);
                    break;
                case ids::track_uid:
                    t.uid = er.uint(c);
                    break;
                case ids::track_type:
                    t.type = er.uint(c);
                    break;
                case ids::codec_id:
                    t.codec_id = er.string(c);
                    break;
                case ids::video:
                    t.has_video = true;
                    er.children(c, [&](const element& v) {
                        switch (v.id) {
                        case ids::pixel_width:
                            t.video.pixel_width = er.uint(v);
                            break;
                        case ids::pixel_height:
                            t.video.pixel_height = er.uint(v);
                            break;
                        case ids::display_width:
                            t.video.display_width = er.uint(v);
                            break;
                        case ids::display_height:
                            t.video.display_height = er.uint(v);
                            break;
                        case ids::stereo_mode:
                            t.video.stereo_mode = er.uint(v);
                            break;
                        default:
                            break;
                        }
                    });
                    break;
                default:
                    break;
                }
            });
            if (t.number == 0)
                malformed("track without number");
            s._tracks.push_back(std::move(t));
        });
    }

    // The nesting of the file is kept: each tag element gives one tag, even when it holds no
    // simple tags. Other children are skipped.
    void tags(const element& e)
    {
        er.children(e, [&](const element& te) {
            if (te.id != ids::tag)
                return;
            tag t;
            er.children(te, [&](const element& st) {
                if (st.id != ids::simple_tag)
                    return;
                simple_tag x;
                er.children(st, [&](const element& c) {
                    if (c.id == ids::tag_name)
                        x.name = er.string(c);
                    else if (c.id == ids::tag_string)
                        x.value = er.string(c);
                });
                t.simple_tags.push_back(std::move(x));
            });
            s._tags.push_back(std::move(t));
        });
    }

    // The block header (track, timecode, flags) and its lacing give the frames' positions.
    block parse_block(const element& e)
    {
        block b;
        long long pos = e.data;
        b.track_number = er.vint(pos, e.end, false);
        // The fixed part is three bytes: two for the timecode and one for the flags.
        if (e.end - pos < 3)
            malformed("short block");
        unsigned char h[3];
        er.bytes(pos, 3, h);
        pos += 3;
        // The timecode is signed and relative to the cluster's: ff fe gives -2, a block slightly
        // earlier than its cluster.
        b.relative_timecode = static_cast<std::int16_t>(h[0] << 8 | h[1]);
        unsigned flags = h[2];
        // The key frame bit is defined for simple blocks only, so a block from a block group gets
        // keyframe false whatever its flags hold.
        b.keyframe = e.id == ids::simple_block && (flags & ids::keyframe_flag);
        unsigned lacing = flags & ids::lacing_mask;
        // Without lacing the rest of the payload is a single frame. Only its position and length
        // are recorded; the frame data itself is not read.
        if (lacing == 0) {
            b.frames.push_back({pos, static_cast<long>(e.end - pos)});
            return b;
        }
        // The length of the lace header is not known in advance, so as much as the cap allows is
        // read at once. A header that needs more than this fails in need.
        long header_len = static_cast<long>(std::min<long long>(e.end - pos, max_lace_header));
        if (header_len < 1)
            malformed("short block");
        std::vector<unsigned char> lh(static_cast<std::size_t>(header_len));
        er.bytes(pos, header_len, lh.data());
        std::size_t i = 0;
        // The stored byte is the frame count minus one: 2 means three frames. sizes receives count
        // - 1 entries at first, as the last frame's size is never stored but follows from what is
        // left.
        std::size_t count = lh[i++] + std::size_t{1};
        std::vector<long long> sizes;
        // Must be called before each access to lh. i never exceeds lh.size(), so the subtraction
        // cannot wrap.
        auto need = [&](std::size_t n) {
            if (lh.size() - i < n)
                malformed("bad lacing");
        };
        // A size is the sum of bytes up to and including the first below 255: 255, 45 means 300,
        // and an exact 255 is stored as 255, 0.
        if (lacing == ids::xiph_lacing) {
            for (std::size_t f = 0; f + 1 < count; ++f) {
                long long size = 0;
                for (;;) {
                    need(1);
                    unsigned char v = lh[i++];
                    size += v;
                    if (v != 255)
                        break;
                }
                sizes.push_back(size);
            }
        } else if (lacing == ids::ebml_lacing) {
            // Decodes as vint does, but from the buffer. The length is returned because the bias
            // of a signed difference depends on it.
            auto lace_vint = [&](std::uint64_t& v) {
                need(1);
                int len = lh[i] ? __builtin_clz(static_cast<unsigned>(lh[i])) - 23 : 9;
                if (len > 8)
                    malformed("bad lacing");
                need(static_cast<std::size_t>(len));
                v = lh[i] & (0xffu >> len);
                for (int k = 1; k < len; ++k)
                    v = v << 8 | lh[i + k];
                i += static_cast<std::size_t>(len);
                return len;
            };
            if (count > 1) {
                std::uint64_t first;
                lace_vint(first);
                if (first > static_cast<std::uint64_t>(e.size()))
                    malformed("bad lacing");
                long long size = static_cast<long long>(first);
                sizes.push_back(size);
                for (std::size_t f = 1; f + 1 < count; ++f) {
                    std::uint64_t raw;
                    int len = lace_vint(raw);
                    // Signed differences: the stored value minus half the range.
                    long long bias = (1ll << (7 * len - 1)) - 1;
                    // A one-byte value has bias 63, so raw 60 means -3 and a size of 500 is
                    // followed by 497. A two-byte value has bias 8191. The range check after it
                    // keeps size small enough for the next addition.
                    size += static_cast<long long>(raw) - bias;
                    if (size < 0 || size > e.size())
                        malformed("bad lacing");
                    sizes.push_back(size);
                }
            }
        } else { // fixed
            // The count byte is left out. Twelve bytes shared by three frames give 4 each; a
            // remainder means the block is corrupt.
            long long rest = e.end - pos - 1;
            if (rest % static_cast<long long>(count) != 0)
                malformed("bad lacing");
            for (std::size_t f = 0; f + 1 < count; ++f)
                sizes.push_back(rest / static_cast<long long>(count));
        }
        // i now stands just past the lace header, where the first frame begins.
        long long data = pos + static_cast<long long>(i);
        long long used = 0;
        for (auto sz : sizes) {
            // Each size is compared with the room still left before it is added, so used cannot
            // overflow and the last frame's size cannot turn negative. With data = 100, an end of
            // 400 and sizes 120 and 80, the last frame gets 100 bytes and the frames start at 100,
            // 220 and 300.
            if (sz > e.end - data - used)
                malformed("bad lacing");
            used += sz;
        }
        sizes.push_back(e.end - data - used);
        for (auto sz : sizes) {
            b.frames.push_back({data, static_cast<long>(sz)});
            data += sz;
        }
        return b;
    }

    // Reads one cluster; returns the position after it. A fault inside keeps the blocks read
    // before it and ends the walk.
    long long cluster(const element& e)
    {
        mkv::cluster c;
        c.pos = e.start;
        long long pos = e.data;
        try {
            // c and pos are filled by reference, so the blocks read before an exception are still
            // in c when it is stored below.
            cluster_children(e, c, pos);
        } catch (const std::system_error&) {
            s._damaged = true;
        }
        s._clusters.push_back(std::move(c));
        // Returning the segment's end stops the loop in load. This also happens when load had
        // already marked the cluster as truncated, even if its children were read without a fault.
        return s._damaged ? s._end : pos;
    }

    void cluster_children(const element& e, mkv::cluster& c, long long& pos)
    {
        while (pos < e.end) {
            element ch = er.header(pos, e.end);
            // Leaves pos at the start of the foreign element, so load reads that header again and
            // handles it at its own level.
            if (e.unknown_size && is_top_level(ch.id))
                break;
            if (ch.unknown_size)
                malformed("unknown size inside a cluster");
            switch (ch.id) {
            case ids::cluster_timecode:
                c.timecode = er.uint(ch);
                break;
            case ids::simple_block:
                c.entries.push_back(parse_block(ch));
                // parse_block runs before pos moves on, and the entry is appended only if it
                // succeeds, so a broken block never gets in half-filled. Blocks from groups join
                // the same list in file order.
                break;
            case ids::block_group:
                er.children(ch, [&](const element& g) {
                    if (g.id == ids::block)
                        c.entries.push_back(parse_block(g));
                });
                break;
            default:
                break;
            }
            pos = ch.end;
        }
    }

    // Walks the segment's children in file order. info overwrites its fields if it occurs twice,
    // while tracks, tags and clusters accumulate.
    void load()
    {
        long long pos = s._data_pos;
        while (pos < s._end) {
            element e;
            bool truncated = false;
            try {
                e = er.header(pos, s._end, &truncated);
            } catch (const std::system_error&) {
                s._damaged = true;
                return;
            }
            if (e.id == ids::cluster) {
                // A cut-off cluster is still read, because the blocks before the cut are usable.
                if (truncated)
                    s._damaged = true;
                pos = cluster(e);
                continue;
            }
            // An unknown size gives no position to continue from, and a cut-off element is
            // incomplete, so the walk ends here and keeps what it has.
            if (e.unknown_size || truncated) {
                s._damaged = true;
                return;
            }
            switch (e.id) {
            case ids::info:
                info(e);
                break;
            case ids::tracks:
                tracks(e);
                break;
            case ids::tags:
                tags(e);
                break;
            default:
                break;
            }
            pos = e.end;
        }
    }
};

// The lists and the flag are cleared first, so a repeated call rebuilds them instead of appending
// to the old contents.
void segment::load()
{
    _tracks.clear();
    _tags.clear();
    _clusters.clear();
    _damaged = false;
    segment_parser p{*this, element_reader(_r)};
    p.load();
}

} // namespace vorn::mkv
