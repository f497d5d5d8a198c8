// A small Matroska (WebM) reader: the EBML header, the segment's info, tracks and tags, and the
// blocks of its clusters with the positions of their frames. Frame payloads are read on demand
// through the same reader. The subset is described in docs/formats/matroska.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorn {

class Streambuf;

namespace mkv {

// Random access to the bytes of a file. Both calls return 0 on success and -1 on failure.
class reader {
public:
    virtual ~reader() = default;
    // Reads exactly len bytes at the absolute position pos; a length of 0 succeeds at once.
    virtual int read(long long pos, long len, unsigned char* buf) = 0;
    // The length of the data; either output may be null.
    virtual int length(long long* total, long long* available) = 0;
};

// A reader over a stream buffer (not owned), which must be seekable.
class streambuf_reader final : public reader {
public:
    explicit streambuf_reader(Streambuf& stream) noexcept : _stream(stream) {}
    int read(long long pos, long len, unsigned char* buf) override;
    int length(long long* total, long long* available) override;

private:
    Streambuf& _stream;
    long long _length = -2;
};

// Malformed data is reported by throwing std::system_error with the invalid-argument code and a
// text that begins "mkv: "; a reader failure by the iostream category's stream code.

struct ebml_header {
    std::uint64_t version = 1;
    std::uint64_t read_version = 1;
    std::uint64_t max_id_length = 4;
    std::uint64_t max_size_length = 8;
    std::string doc_type = "matroska";
    std::uint64_t doc_type_version = 1;
    std::uint64_t doc_type_read_version = 1;

    // Parses the EBML header at pos and leaves pos after it. Refuses a header that is not EBML
    // version 1 or whose document type is neither "webm" nor "matroska".
    void parse(reader& r, long long& pos);
};

struct simple_tag {
    std::string name;
    std::string value;
};

struct tag {
    std::vector<simple_tag> simple_tags;
};

struct video_settings {
    std::uint64_t pixel_width = 0;
    std::uint64_t pixel_height = 0;
    std::uint64_t display_width = 0;
    std::uint64_t display_height = 0;
    std::uint64_t stereo_mode = 0;
};

struct track {
    std::uint64_t number = 0;
    std::uint64_t uid = 0;
    std::uint64_t type = 0;
    std::string codec_id;
    bool has_video = false;
    video_settings video;
};

// One frame of a block: where its bytes lie in the file.
struct frame {
    long long pos = 0;
    long len = 0;
    // Reads the frame's len bytes into buf; returns 0 or -1 as reader::read does.
    int read(reader& r, unsigned char* buf) const { return r.read(pos, len, buf); }
};

struct block {
    std::uint64_t track_number = 0;
    std::int16_t relative_timecode = 0;
    bool keyframe = false;
    std::vector<frame> frames;
};

struct cluster {
    long long pos = 0; // position of the cluster element in the file
    std::uint64_t timecode = 0;
    std::vector<block> entries; // simple blocks and the blocks of block groups, in file order
};

class segment {
public:
    // Makes the segment that starts at pos (after the EBML header); throws when no segment
    // element is there.
    static std::unique_ptr<segment> create(reader& r, long long pos);

    // Reads the whole segment: info, tracks and tags must be well formed; a damaged or
    // truncated cluster ends the walk over the clusters (damaged() tells).
    void load();

    std::uint64_t timecode_scale() const { return _timecode_scale; }
    double duration() const { return _duration; }
    const std::string& muxing_app() const { return _muxing_app; }
    const std::string& writing_app() const { return _writing_app; }
    const std::vector<track>& tracks() const { return _tracks; }
    const std::vector<tag>& tags() const { return _tags; }
    const std::vector<cluster>& clusters() const { return _clusters; }
    bool damaged() const { return _damaged; }
    long long data_pos() const { return _data_pos; }
    long long end_pos() const { return _end; }

private:
    segment(reader& r, long long data_pos, long long end) : _r(r), _data_pos(data_pos), _end(end) {}

    reader& _r;
    long long _data_pos;
    long long _end;
    std::uint64_t _timecode_scale = 1000000;
    double _duration = 0;
    std::string _muxing_app;
    std::string _writing_app;
    std::vector<track> _tracks;
    std::vector<tag> _tags;
    std::vector<cluster> _clusters;
    bool _damaged = false;

    friend struct segment_parser;
};

} // namespace mkv
} // namespace vorn
