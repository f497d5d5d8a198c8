// A small Matroska (WebM) writer for cube files: one video track, one tag of simple tags, the
// frames in clusters and a cue for every cluster that starts with a key frame. The stream must
// be seekable: sizes, the duration and the seek head are written when the file is finalized.
// The subset is described in docs/formats/matroska.md.
#pragma once

#include "vorn/mkv-reader.hh"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace vorn::mkv {

class segment_writer {
public:
    // Nothing is written until the first frame or finalize.
    explicit segment_writer(std::ostream& out, std::string doc_type = "webm");
    segment_writer(const segment_writer&) = delete;
    segment_writer& operator=(const segment_writer&) = delete;

    // Settings; only before the first frame.
    void set_writing_app(std::string app) { _writing_app = std::move(app); }
    void set_timecode_scale(std::uint64_t ns);
    // The one video track; returns its number (1).
    std::uint64_t add_video_track(std::uint32_t width, std::uint32_t height, std::string codec_id);
    void set_stereo_mode(std::uint64_t mode) { _track.video.stereo_mode = mode; }
    void set_display_size(std::uint32_t width, std::uint32_t height);
    // One tag with these simple tags (name and string value each).
    void add_tag(std::vector<simple_tag> simple_tags) { _tag.simple_tags = std::move(simple_tags); }

    // Appends one frame of the track, its time stamp in nanoseconds (not decreasing).
    void add_frame(const void* data, std::size_t len, std::uint64_t track,
                   std::uint64_t timestamp_ns, bool keyframe);

    // Writes the cues and the tags and fills in sizes, the duration and the seek head. Throws
    // std::runtime_error "Failed to write WebM file." when the stream failed at any point.
    void finalize();

private:
    void start();
    void close_cluster();
    void check();

    std::ostream& _out;
    std::string _doc_type;
    std::string _writing_app;
    std::uint64_t _timecode_scale = 1000000;
    track _track;
    bool _has_track = false;
    tag _tag;

    bool _started = false;
    bool _finalized = false;
    long long _segment_size_pos = 0; // the 8-byte size field of the segment
    long long _segment_data = 0;     // first byte of the segment's payload
    long long _seek_head_pos = 0;    // the space kept for the seek head
    long long _duration_pos = 0;     // the 8-byte payload of the duration
    long long _info_pos = 0, _tracks_pos = 0;

    bool _cluster_open = false;
    long long _cluster_pos = 0;
    long long _cluster_size_pos = 0;
    std::uint64_t _cluster_timecode = 0;
    std::uint64_t _cluster_frames = 0;
    std::uint64_t _last_timecode = 0, _prev_timecode = 0;
    std::uint64_t _frames = 0;

    struct cue {
        std::uint64_t time;
        long long cluster_pos;
    };
    std::vector<cue> _cues;
};

} // namespace vorn::mkv
