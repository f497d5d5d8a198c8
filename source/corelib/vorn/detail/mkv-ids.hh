// Element ids and fixed values of the Matroska subset that our reader and writer share
// (see docs/formats/matroska.md).
#pragma once

#include <cstdint>

namespace vorn::mkv::ids {

// An id keeps its length marker: the zero bits that lead its first byte tell its width, so 0x1A
// (0001 1010) starts a four-byte id and 0x42 (0100 0010) a two-byte one. In a file the id is
// exactly these bytes, high byte first; the marker is not masked off as it is for an element's
// size.
inline constexpr std::uint32_t ebml = 0x1A45DFA3;
inline constexpr std::uint32_t ebml_version = 0x4286;
inline constexpr std::uint32_t ebml_read_version = 0x42F7;
inline constexpr std::uint32_t ebml_max_id_length = 0x42F2;
inline constexpr std::uint32_t ebml_max_size_length = 0x42F3;
inline constexpr std::uint32_t doc_type = 0x4282;
inline constexpr std::uint32_t doc_type_version = 0x4287;
inline constexpr std::uint32_t doc_type_read_version = 0x4285;

inline constexpr std::uint32_t segment = 0x18538067;
inline constexpr std::uint32_t seek_head = 0x114D9B74;
inline constexpr std::uint32_t seek = 0x4DBB;
inline constexpr std::uint32_t seek_id = 0x53AB;
// Counted from the first byte of the segment's data, not from the start of the file;
// cue_cluster_position has the same base.
inline constexpr std::uint32_t seek_position = 0x53AC;

inline constexpr std::uint32_t info = 0x1549A966;
// Nanoseconds per tick: at 1000000, a cluster_timecode of 5000 is 5 seconds. The duration is in
// these ticks too, but stored as a float.
inline constexpr std::uint32_t timecode_scale = 0x2AD7B1;
inline constexpr std::uint32_t duration = 0x4489;
inline constexpr std::uint32_t muxing_app = 0x4D80;
inline constexpr std::uint32_t writing_app = 0x5741;

inline constexpr std::uint32_t tracks = 0x1654AE6B;
inline constexpr std::uint32_t track_entry = 0xAE;
inline constexpr std::uint32_t track_number = 0xD7;
inline constexpr std::uint32_t track_uid = 0x73C5;
inline constexpr std::uint32_t track_type = 0x83;
inline constexpr std::uint32_t flag_lacing = 0x9C;
inline constexpr std::uint32_t codec_id = 0x86;
inline constexpr std::uint32_t video = 0xE0;
inline constexpr std::uint32_t pixel_width = 0xB0;
inline constexpr std::uint32_t pixel_height = 0xBA;
inline constexpr std::uint32_t display_width = 0x54B0;
inline constexpr std::uint32_t display_height = 0x54BA;
inline constexpr std::uint32_t stereo_mode = 0x53B8;

inline constexpr std::uint32_t cluster = 0x1F43B675;
// A block stores its time as a signed 16-bit offset from this, so a cluster reaches at most 32767
// ticks past it.
inline constexpr std::uint32_t cluster_timecode = 0xE7;
inline constexpr std::uint32_t simple_block = 0xA3;
inline constexpr std::uint32_t block_group = 0xA0;
// Unlike in a simple_block, the flags here have no keyframe bit.
inline constexpr std::uint32_t block = 0xA1;

inline constexpr std::uint32_t cues = 0x1C53BB6B;
inline constexpr std::uint32_t cue_point = 0xBB;
inline constexpr std::uint32_t cue_time = 0xB3;
inline constexpr std::uint32_t cue_track_positions = 0xB7;
// Refers to a track_number, not a track_uid.
inline constexpr std::uint32_t cue_track = 0xF7;
inline constexpr std::uint32_t cue_cluster_position = 0xF1;

inline constexpr std::uint32_t tags = 0x1254C367;
inline constexpr std::uint32_t tag = 0x7373;
inline constexpr std::uint32_t targets = 0x63C0;
inline constexpr std::uint32_t simple_tag = 0x67C8;
inline constexpr std::uint32_t tag_name = 0x45A3;
inline constexpr std::uint32_t tag_string = 0x4487;

inline constexpr std::uint32_t chapters = 0x1043A770;
inline constexpr std::uint32_t attachments = 0x1941A469;
inline constexpr std::uint32_t void_element = 0xEC;
inline constexpr std::uint32_t crc32 = 0xBF;

// Track type of video tracks.
inline constexpr std::uint64_t video_track = 1;
// Block flags.
inline constexpr unsigned keyframe_flag = 0x80;
// A two-bit field, not two flags: compare the whole masked value. Flags of 0x86 give 0x06,
// ebml_lacing, though the xiph_lacing bit is set as well; 0 means no lacing.
inline constexpr unsigned lacing_mask = 0x06;
inline constexpr unsigned xiph_lacing = 0x02;
inline constexpr unsigned fixed_lacing = 0x04;
inline constexpr unsigned ebml_lacing = 0x06;

} // namespace vorn::mkv::ids
