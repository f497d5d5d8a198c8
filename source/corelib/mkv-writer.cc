/*
 * Writes a Matroska file with one video track to a seekable output stream. The track has to be
 * added before the first frame, whose arrival writes the headers with placeholders for whatever is
 * not yet known. Frames are then grouped into clusters, and the size of each cluster is filled in
 * when it closes. finalize must come last: it appends the cues and tags, then goes back to fill in
 * the segment size, the duration and the seek head. Positions are remembered as absolute stream
 * offsets and made relative to the segment's payload when stored.
 */
#include "vorn/mkv-writer.hh"

#include "vorn/detail/mkv-ids.hh"
#include "vorn/version.hh"

#include <cstring>
#include <ostream>
#include <stdexcept>

namespace vorn::mkv {
namespace {

// A new cluster starts at every key frame and before a cluster would exceed these limits.
constexpr std::uint64_t max_cluster_bytes = 5 << 20;
// A block stores its time relative to the cluster as a signed 16-bit number, and this is the
// largest it can hold.
constexpr std::uint64_t max_cluster_span = 32767;
// Room kept at the start of the segment for the seek head (four entries) and a void filler.
constexpr int seek_head_room = 100;

// Ids already contain their length marker, so their magnitude gives the byte count: 0x4286 goes
// out as 42 86.
void put_id(std::string& out, std::uint32_t id)
{
    int n = id > 0xffffff ? 4 : id > 0xffff ? 3 : id > 0xff ? 2 : 1;
    for (int i = n - 1; i >= 0; --i)
        out += static_cast<char>(id >> (8 * i));
}

void put_size(std::string& out, std::uint64_t size)
{
    int n = 1;
    // n bytes hold 7 * n value bits, and the all-ones pattern is reserved for an unknown size,
    // hence the - 1. So 126 takes one byte, fe, but 127 takes two, 40 7f.
    while (n < 8 && size >= (std::uint64_t{1} << (7 * n)) - 1)
        ++n;
    for (int i = n - 1; i >= 0; --i) {
        auto b = static_cast<unsigned char>(size >> (8 * i));
        if (i == n - 1)
            b |= static_cast<unsigned char>(0x80 >> (n - 1));
        out += static_cast<char>(b);
    }
}

// The 8-byte form, for sizes filled in later.
void put_size8(std::string& out, std::uint64_t size)
{
    // The first byte is only the marker of the 8-byte form; the value has the 56 bits after it.
    // The fixed width allows a later overwrite without moving any data.
    out += '\x01';
    for (int i = 6; i >= 0; --i)
        out += static_cast<char>(size >> (8 * i));
}

void put_element(std::string& out, std::uint32_t id, const std::string& payload)
{
    put_id(out, id);
    put_size(out, payload.size());
    out += payload;
}

void put_uint(std::string& out, std::uint32_t id, std::uint64_t v)
{
    std::string p;
    int n = 1;
    // Finds the shortest big-endian form, with at least one byte, so 0 is written as a single zero
    // byte.
    while (n < 8 && (v >> (8 * n)) != 0)
        ++n;
    for (int i = n - 1; i >= 0; --i)
        p += static_cast<char>(v >> (8 * i));
    put_element(out, id, p);
}

void put_float_payload(std::string& out, double d)
{
    std::uint64_t v;
    std::memcpy(&v, &d, 8);
    for (int i = 7; i >= 0; --i)
        out += static_cast<char>(v >> (8 * i));
}

void put_void(std::string& out, std::size_t total)
{
    // A void element of exactly `total` bytes (at least 2).
    put_id(out, ids::void_element);
    // The short form spends two bytes on id and size. A payload above 126 no longer fits a
    // one-byte size, so the 8-byte size is used and the overhead becomes nine: a total of 200
    // leaves 191, one of 100 leaves 98.
    std::size_t payload = total - 2;
    if (payload > 126) {
        payload = total - 9;
        put_size8(out, payload);
    } else {
        put_size(out, payload);
    }
    out.append(payload, '\0');
}

} // namespace

segment_writer::segment_writer(std::ostream& out, std::string doc_type)
    : _out(out), _doc_type(std::move(doc_type)), _writing_app(std::string("Vorn ") + version_text)
{
}

// Fixed once writing has begun, because the scale is already in the header and add_frame divides
// by it.
void segment_writer::set_timecode_scale(std::uint64_t ns)
{
    if (_started || ns == 0)
        throw std::logic_error("timecode scale must be set, non-zero, before the first frame");
    _timecode_scale = ns;
}

// Returns the number that add_frame expects. The display size starts out equal to the pixel size.
std::uint64_t segment_writer::add_video_track(std::uint32_t width, std::uint32_t height,
                                              std::string codec_id)
{
    if (_started || _has_track)
        throw std::logic_error("one video track, before the first frame");
    _track.number = 1;
    _track.uid = 1;
    _track.type = ids::video_track;
    _track.codec_id = std::move(codec_id);
    _track.has_video = true;
    _track.video.pixel_width = width;
    _track.video.pixel_height = height;
    _track.video.display_width = width;
    _track.video.display_height = height;
    _has_track = true;
    return _track.number;
}

// Call this after add_video_track, which resets the display size, and before the first frame, when
// the track is written.
void segment_writer::set_display_size(std::uint32_t width, std::uint32_t height)
{
    _track.video.display_width = width;
    _track.video.display_height = height;
}

// Stream errors stay set until cleared, so one check after a series of writes and seeks catches a
// failure in any of them.
void segment_writer::check()
{
    if (!_out)
        throw std::runtime_error("Failed to write WebM file.");
}

void segment_writer::start()
{
    if (!_has_track)
        throw std::logic_error("no track");
    std::string head, p;
    put_uint(p, ids::ebml_version, 1);
    put_uint(p, ids::ebml_read_version, 1);
    put_uint(p, ids::ebml_max_id_length, 4);
    put_uint(p, ids::ebml_max_size_length, 8);
    put_element(p, ids::doc_type, _doc_type);
    put_uint(p, ids::doc_type_version, 4);
    put_uint(p, ids::doc_type_read_version, 2);
    put_element(head, ids::ebml, p);

    // The stream may already hold data, so offsets are counted from its current position. head is
    // built whole in memory, and base + head.size() is the offset of whatever is appended next.
    auto base = static_cast<long long>(_out.tellp());
    put_id(head, ids::segment);
    _segment_size_pos = base + static_cast<long long>(head.size());
    put_size8(head, 0);
    _segment_data = base + static_cast<long long>(head.size());
    _seek_head_pos = _segment_data;
    put_void(head, seek_head_room);

    // Info, with the duration's payload kept to be filled in.
    _info_pos = base + static_cast<long long>(head.size());
    std::string info;
    put_uint(info, ids::timecode_scale, _timecode_scale);
    put_element(info, ids::muxing_app, std::string("Vorn ") + version_text);
    put_element(info, ids::writing_app, _writing_app);
    put_id(info, ids::duration);
    put_size(info, 8);
    std::size_t duration_off = info.size();
    put_float_payload(info, 0);
    put_id(head, ids::info);
    put_size(head, info.size());
    // duration_off was counted within info, so it is added only after the info id and size are in
    // head, when head.size() is the start of the info payload.
    _duration_pos = base + static_cast<long long>(head.size() + duration_off);
    head += info;

    _tracks_pos = base + static_cast<long long>(head.size());
    std::string entry, video;
    put_uint(entry, ids::track_number, _track.number);
    put_uint(entry, ids::track_uid, _track.uid);
    put_uint(entry, ids::track_type, _track.type);
    // Each block written by add_frame holds exactly one frame.
    put_uint(entry, ids::flag_lacing, 0);
    put_element(entry, ids::codec_id, _track.codec_id);
    put_uint(video, ids::pixel_width, _track.video.pixel_width);
    put_uint(video, ids::pixel_height, _track.video.pixel_height);
    put_uint(video, ids::display_width, _track.video.display_width);
    put_uint(video, ids::display_height, _track.video.display_height);
    if (_track.video.stereo_mode != 0)
        put_uint(video, ids::stereo_mode, _track.video.stereo_mode);
    put_element(entry, ids::video, video);
    std::string tracks;
    put_element(tracks, ids::track_entry, entry);
    put_element(head, ids::tracks, tracks);

    _out.write(head.data(), static_cast<std::streamsize>(head.size()));
    _started = true;
    check();
}

void segment_writer::close_cluster()
{
    if (!_cluster_open)
        return;
    auto end = static_cast<long long>(_out.tellp());
    std::string size;
    // The size counts what follows the 8-byte field itself, so those 8 bytes are taken off.
    put_size8(size, static_cast<std::uint64_t>(end - _cluster_size_pos - 8));
    _out.seekp(_cluster_size_pos);
    _out.write(size.data(), 8);
    // Back to the end, or the next write would overwrite the cluster's contents.
    _out.seekp(end);
    _cluster_open = false;
    check();
}

void segment_writer::add_frame(const void* data, std::size_t len, std::uint64_t track,
                               std::uint64_t timestamp_ns, bool keyframe)
{
    if (_finalized || track != _track.number)
        throw std::logic_error("frame after finalize or of an unknown track");
    if (!_started)
        start();
    // Integer division drops the fraction: with a scale of 1000000, 33366666 ns becomes timecode
    // 33. Equal timecodes are accepted, decreasing ones are not, which keeps the unsigned
    // differences below from wrapping.
    std::uint64_t timecode = timestamp_ns / _timecode_scale;
    if (timecode < _last_timecode)
        throw std::logic_error("frame time stamps must not decrease");
    // The open test comes first, as the cluster fields mean nothing without an open cluster. The
    // byte limit counts from the cluster's id and adds the new frame, so a frame larger than the
    // limit still gets a cluster to itself.
    bool fresh =
        !_cluster_open || (keyframe && _cluster_frames > 0) ||
        timecode - _cluster_timecode > max_cluster_span ||
        static_cast<std::uint64_t>(static_cast<long long>(_out.tellp()) - _cluster_pos) + len >
            max_cluster_bytes;
    if (fresh) {
        close_cluster();
        _cluster_pos = static_cast<long long>(_out.tellp());
        std::string head;
        put_id(head, ids::cluster);
        _cluster_size_pos = _cluster_pos + static_cast<long long>(head.size());
        put_size8(head, 0);
        put_uint(head, ids::cluster_timecode, timecode);
        _out.write(head.data(), static_cast<std::streamsize>(head.size()));
        _cluster_open = true;
        _cluster_timecode = timecode;
        _cluster_frames = 0;
        // Only clusters that begin with a key frame are entered in the cues, since decoding can
        // start there.
        if (keyframe)
            _cues.push_back({timecode, _cluster_pos - _segment_data});
    }
    std::string block;
    put_id(block, ids::simple_block);
    // The 4 extra bytes are the track number, the two-byte timecode and the flags.
    put_size(block, len + 4);
    block += static_cast<char>(0x80 | track); // track numbers below 128 take one byte
    auto rel = static_cast<std::uint16_t>(timecode - _cluster_timecode);
    block += static_cast<char>(rel >> 8);
    block += static_cast<char>(rel);
    block += static_cast<char>(keyframe ? ids::keyframe_flag : 0);
    _out.write(block.data(), static_cast<std::streamsize>(block.size()));
    _out.write(static_cast<const char*>(data), static_cast<std::streamsize>(len));
    ++_cluster_frames;
    // Must run before _last_timecode is overwritten. finalize uses the two to estimate how long
    // the last frame lasts.
    _prev_timecode = _frames ? _last_timecode : timecode;
    _last_timecode = timecode;
    ++_frames;
    check();
}

// A second call does nothing. Without any frame, the headers are still written, which requires a
// track.
void segment_writer::finalize()
{
    if (_finalized)
        return;
    if (!_started)
        start();
    close_cluster();

    auto cues_pos = static_cast<long long>(_out.tellp());
    std::string cues;
    for (const auto& c : _cues) {
        std::string point, positions;
        put_uint(point, ids::cue_time, c.time);
        put_uint(positions, ids::cue_track, _track.number);
        put_uint(positions, ids::cue_cluster_position, static_cast<std::uint64_t>(c.cluster_pos));
        put_element(point, ids::cue_track_positions, positions);
        put_element(cues, ids::cue_point, point);
    }
    std::string tail;
    if (!cues.empty())
        put_element(tail, ids::cues, cues);
    // The tags follow the cues in tail, so their offset is known before anything is written.
    auto tags_pos = cues_pos + static_cast<long long>(tail.size());
    bool has_tags = !_tag.simple_tags.empty();
    if (has_tags) {
        std::string tag, tags;
        std::string targets;
        put_element(tag, ids::targets, targets);
        for (const auto& st : _tag.simple_tags) {
            std::string s;
            put_element(s, ids::tag_name, st.name);
            put_element(s, ids::tag_string, st.value);
            put_element(tag, ids::simple_tag, s);
        }
        put_element(tags, ids::tag, tag);
        put_element(tail, ids::tags, tags);
    }
    _out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    auto end = static_cast<long long>(_out.tellp());

    std::string size;
    // Taken after the tail is written, so the segment covers the cues and tags as well.
    put_size8(size, static_cast<std::uint64_t>(end - _segment_data));
    _out.seekp(_segment_size_pos);
    _out.write(size.data(), 8);

    // The duration reaches to the end of the last frame, taken as long as the gap before it.
    std::uint64_t gap = _frames > 1 ? _last_timecode - _prev_timecode : 1;
    // Frames at 0, 33 and 67 give a gap of 34 and a duration of 101; a single frame at 0 gives 1.
    std::string duration;
    put_float_payload(duration, static_cast<double>(_frames ? _last_timecode + gap : 0));
    _out.seekp(_duration_pos);
    _out.write(duration.data(), 8);

    std::string seeks;
    auto add_seek = [&](std::uint32_t id, long long pos) {
        std::string seek, sid;
        put_id(sid, id);
        put_element(seek, ids::seek_id, sid);
        put_uint(seek, ids::seek_position, static_cast<std::uint64_t>(pos - _segment_data));
        put_element(seeks, ids::seek, seek);
    };
    add_seek(ids::info, _info_pos);
    add_seek(ids::tracks, _tracks_pos);
    if (!cues.empty())
        add_seek(ids::cues, cues_pos);
    if (has_tags)
        add_seek(ids::tags, tags_pos);
    std::string head;
    put_element(head, ids::seek_head, seeks);
    // Fills the reserved room exactly, so the info element after it stays intact. The seek head
    // must leave at least two bytes for the void element.
    put_void(head, seek_head_room - head.size());
    _out.seekp(_seek_head_pos);
    _out.write(head.data(), static_cast<std::streamsize>(head.size()));
    _out.seekp(end);
    _out.flush();
    _finalized = true;
    check();
}

} // namespace vorn::mkv
