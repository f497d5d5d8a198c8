/*
 * Tests the loading of VP9 WebM files by comparing cubes with the luma they were made from and
 * with what ffmpeg decodes. random_video makes the samples, yuv420 turns them into raw frames,
 * ffmpeg_webm encodes these losslessly, and ffmpeg_luma gives a second opinion on the result.
 * Frames become the slices of the cube, so the sample order of the source is also the order of the
 * packed voxels. A 12-bit file loads as its plain codes, or expanded to 16 bits when it carries
 * the Vorn16to12 tag. Further tests cover our own muxer, other codecs, junk, and cut or damaged
 * files.
 */
#include "cube-test-util.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/cube-loader.hh"
#include "vorn/mkv-writer.hh"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using vorn::cube;
using vorn::cube_type;
using vorn::test::error_of;
using vorn::test::tool_output;

namespace {

struct video {
    unsigned width, height, frames, bits;
    std::string luma; // frames × height × width samples (bytes, or 16-bit little-endian)
};

// The left half of a frame is a gradient that moves with the frame number and the right half is
// noise. Samples run by x, then y, then frame, and take two bytes each above 8 bits.
video random_video(std::mt19937& rng, unsigned w, unsigned h, unsigned n, unsigned bits)
{
    video v{w, h, n, bits, {}};
    unsigned bytes = bits > 8 ? 2 : 1;
    v.luma.resize(std::size_t{w} * h * n * bytes);
    for (std::size_t i = 0; i < std::size_t{w} * h * n; ++i) {
        // Smooth areas and noise, so that the codec's prediction paths are exercised.
        unsigned x = i % w, y = (i / w) % h;
        unsigned value = (x < w / 2) ? (x * 5 + y * 3 + static_cast<unsigned>(i / (w * h)) * 11)
                                     : static_cast<unsigned>(rng());
        // Keeps the sample inside the bit depth; for 12 bits the high byte is then at most 0x0F.
        value &= (1u << bits) - 1;
        // The first three samples are fixed after the mask: 255, 191 and 127 for 8 bits, or 4095,
        // 3071 and 2047 for 12 bits.
        if (i < 3)
            value = (1u << bits) - 1 - static_cast<unsigned>(i) * ((1u << bits) / 4); // extremes
        if (bytes == 1)
            v.luma[i] = static_cast<char>(value);
        else {
            v.luma[2 * i] = static_cast<char>(value);
            v.luma[2 * i + 1] = static_cast<char>(value >> 8);
        }
    }
    return v;
}

// Raw 4:2:0 frames: our luma with flat chroma.
std::string yuv420(const video& v)
{
    unsigned bytes = v.bits > 8 ? 2 : 1;
    std::size_t plane = std::size_t{v.width} * v.height * bytes;
    // Chroma is halved in both directions and rounded up, which matters for odd sizes: 33x17 luma
    // has 17x9 = 153 samples in each chroma plane. A wrong count here would shift the frames that
    // follow.
    std::size_t chroma = std::size_t{(v.width + 1) / 2} * ((v.height + 1) / 2);
    // The neutral chroma value is half the range: 0x80 for 8 bits, and 2048 for 12 bits, stored
    // low byte first as 00 08.
    std::string mid = bytes == 1 ? std::string(1, '\x80')
                                 : std::string{static_cast<char>((1u << (v.bits - 1)) & 0xff),
                                               static_cast<char>((1u << (v.bits - 1)) >> 8)};
    std::string out;
    for (unsigned f = 0; f < v.frames; ++f) {
        out.append(v.luma, f * plane, plane);
        // Appends both chroma planes in one go, as they hold the same value.
        for (std::size_t i = 0; i < 2 * chroma; ++i)
            out += mid;
    }
    return out;
}

std::string pix_fmt(const video& v)
{
    return v.bits == 8 ? "yuv420p" : "yuv420p" + std::to_string(v.bits) + "le";
}

std::string gray_fmt(const video& v)
{
    return v.bits == 8 ? "gray" : "gray" + std::to_string(v.bits) + "le";
}

std::string size_arg(const video& v)
{
    return std::to_string(v.width) + "x" + std::to_string(v.height);
}

// Encodes losslessly with ffmpeg's libvpx-vp9.
std::string ffmpeg_webm(const vorn::test::temp_dir& dir, const std::string& name, const video& v,
                        const std::vector<std::string>& extra_inputs = {},
                        const std::vector<std::string>& extra = {})
{
    // The arguments must keep this order, since ffmpeg applies options to the next file named: the
    // raw input with its format, further inputs, codec options, the caller's output options, and
    // the output path last. The container follows from the extension of the name unless `extra`
    // sets it.
    auto input = dir.write(name + ".yuv", yuv420(v));
    std::vector<std::string> args = {"-v",       "error", "-y",        "-f", "rawvideo", "-pix_fmt",
                                     pix_fmt(v), "-s",    size_arg(v), "-i", input};
    args.insert(args.end(), extra_inputs.begin(), extra_inputs.end());
    for (const char* a : {"-c:v", "libvpx-vp9", "-lossless", "1", "-threads", "1"})
        args.push_back(a);
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir / name);
    tool_output("ffmpeg", args);
    return dir / name;
}

// The luma that ffmpeg decodes from a file, plane 0 taken as it is.
std::string ffmpeg_luma(const std::string& path, const video& v)
{
    // The plane is extracted and written in a gray format of the same depth, so no colour
    // conversion changes the samples. The result has the layout of video::luma and can be compared
    // with it directly.
    return tool_output("ffmpeg",
                       {"-v", "error", "-i", path, "-map", "0:v", "-vf", "extractplanes=y", "-f",
                        "rawvideo", "-pix_fmt", gray_fmt(v), "-"});
}

void add_companding_tag(const vorn::test::temp_dir& dir, const std::string& path)
{
    // Empty targets make the tag apply to the whole file. The file is edited in place, so a load
    // before this call and one after it see different tags.
    vorn::test::write_file(dir / "tags.xml",
                           "<?xml version=\"1.0\"?>\n<Tags><Tag><Targets/><Simple><Name>Vorn16to12"
                           "</Name><String>1</String></Simple></Tag></Tags>\n");
    tool_output("mkvpropedit", {"-q", path, "--tags", "global:" + (dir / "tags.xml").string()});
}

// The expected 16-bit value of a 12-bit code. Codes below 1024 stand for themselves. Above that,
// the low 9 bits are the mantissa and each run of 512 codes doubles the step. For 2048: 4096 &
// 0x3FE is 0, | 0x401 gives 1025, and the shift is 2048 / 512 - 2 = 2, so the result is 4100.
std::uint16_t expand(unsigned v)
{
    return v < 1024 ? static_cast<std::uint16_t>(v)
                    : static_cast<std::uint16_t>((((2 * v) & 0x3FE) | 0x401) << (v / 512 - 2));
}

// Reads an IVF file's frames (32-byte file header, 12-byte frame headers).
std::vector<std::string> ivf_frames(const std::string& path)
{
    auto data = vorn::test::read_file(path);
    std::vector<std::string> frames;
    std::size_t pos = 32;
    // Stops when no whole frame header is left. The length is the first field of the header; the
    // rest of the header is skipped.
    while (pos + 12 <= data.size()) {
        std::uint32_t len;
        std::memcpy(&len, data.data() + pos, 4);
        frames.push_back(data.substr(pos + 12, len));
        pos += 12 + len;
    }
    return frames;
}

} // namespace

// The comparison with ffmpeg shows that the loader decodes as another decoder does; the one with
// the source shows that the encoding really was lossless.
TEST(WebmLoader, EightBitLumaIsBitExact)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    auto v = random_video(rng, 40, 30, 7, 8);
    auto path = ffmpeg_webm(dir, "c.webm", v);
    auto c = vorn::test::load_file(path);
    EXPECT_EQ(c.view().type(), cube_type::u8);
    EXPECT_EQ(c.view().sizes(), (std::array<std::uint32_t, 3>{40, 30, 7}));
    auto ours = vorn::test::packed_voxels(c);
    EXPECT_EQ(ours, ffmpeg_luma(path, v));
    EXPECT_EQ(ours, v.luma);
}

// The odd size 33x17 also covers rounded-up chroma planes and rows whose byte length is no
// multiple of eight.
TEST(WebmLoader, TwelveBitCodesAndTheirExpansion)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    auto v = random_video(rng, 33, 17, 5, 12);
    // Known codes at the start of the first frame: 4095, 1023, 1024, 2048.
    for (auto [i, code] : {std::pair{0, 4095}, {1, 1023}, {2, 1024}, {3, 2048}}) {
        // Written after random_video, so these codes replace its extremes. 4095 is stored as FF
        // 0F.
        v.luma[2 * i] = static_cast<char>(code & 0xff);
        v.luma[2 * i + 1] = static_cast<char>(code >> 8);
    }
    auto path = ffmpeg_webm(dir, "c.webm", v);
    // This load has to come before the tag is added, because it expects the codes unexpanded.
    auto raw = vorn::test::load_file(path);
    EXPECT_EQ(raw.view().type(), cube_type::u16);
    EXPECT_EQ(vorn::test::packed_voxels(raw), ffmpeg_luma(path, v));
    EXPECT_EQ(vorn::test::packed_voxels(raw), v.luma);

    add_companding_tag(dir, path);
    // Makes sure that the tag reached the file, so that a failure below points to the loader and
    // not to the tagging.
    EXPECT_NE(tool_output("mkvinfo", {"-a", path}).find("Name: Vorn16to12"), std::string::npos);
    auto expanded = vorn::test::packed_voxels(vorn::test::load_file(path));
    // Must be an ASSERT: the buffers below are sized from the loaded data, and a shorter result
    // would let the second memcpy run past the end of `codes`.
    ASSERT_EQ(expanded.size(), v.luma.size());
    std::vector<std::uint16_t> got(expanded.size() / 2), codes(got.size());
    std::memcpy(got.data(), expanded.data(), expanded.size());
    std::memcpy(codes.data(), v.luma.data(), v.luma.size());
    // For code 4095: 8190 & 0x3FE is 0x3FE, | 0x401 gives 2047, and a shift by 7 - 2 = 5 gives
    // 65504, the largest value the expansion yields. Code 1023 is the last one kept as it is.
    EXPECT_EQ(got[0], 65504);
    EXPECT_EQ(got[1], 1023);
    EXPECT_EQ(got[2], 1025);
    EXPECT_EQ(got[3], 4100);
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], expand(codes[i])) << i;
}

// Covers files muxed by a tool other than ffmpeg. Both rounds use the same file names, so the
// 12-bit round replaces the files of the 8-bit one.
TEST(WebmLoader, ReadsFilesOfVpxenc)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    for (unsigned bits : {8u, 12u}) {
        auto v = random_video(rng, 24, 16, 4, bits);
        vorn::test::write_file(dir / "in.yuv", yuv420(v));
        std::vector<std::string> args = {"-q",          "--codec=vp9", "--lossless=1",
                                         "--threads=1", "--width=24",  "--height=16"};
        // VP9 has 12-bit 4:2:0 only in profile 2, and the input depth must be given because the
        // raw file has no header that tells it.
        if (bits != 8)
            args.insert(args.end(), {"--profile=2", "--bit-depth=12", "--input-bit-depth=12"});
        args.insert(args.end(), {"-o", dir / "v.webm", dir / "in.yuv"});
        tool_output("vpxenc", args);
        auto c = vorn::test::load_file(dir / "v.webm");
        EXPECT_EQ(c.view().depth(), 4u);
        EXPECT_EQ(vorn::test::packed_voxels(c), v.luma) << bits;
        EXPECT_EQ(vorn::test::packed_voxels(c), ffmpeg_luma(dir / "v.webm", v)) << bits;
    }
}

TEST(WebmLoader, OurWriterMakesFilesThatOtherToolsRead)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    auto v = random_video(rng, 32, 24, 9, 12);
    // IVF gives the bare VP9 frames without a Matroska layer, so that our writer can wrap them. A
    // key frame interval of 4 fits the i % 4 == 0 flags passed to add_frame below.
    ffmpeg_webm(dir, "c.ivf", v, {}, {"-g", "4", "-f", "ivf"});
    auto frames = ivf_frames(dir / "c.ivf");
    ASSERT_EQ(frames.size(), 9u);
    {
        // The stream lives in its own block so that it is flushed and closed before the tools open
        // the file.
        std::ofstream out(dir / "ours.webm", std::ios::binary | std::ios::trunc);
        vorn::mkv::segment_writer w(out);
        w.set_writing_app("vorn-test");
        w.set_timecode_scale(1000000);
        auto track = w.add_video_track(32, 24, "V_VP9");
        // Differs from the coded 32x24 on purpose of the checks below: ffprobe must still report
        // width 32 while mkvinfo shows display width 64.
        w.set_display_size(64, 48);
        w.set_stereo_mode(0);
        w.add_tag({{"Vorn16to12", "1"}, {"Other", "x"}});
        // Frames are 40 ms apart, given in nanoseconds. Nine of them make the 0.36 s expected
        // below, which includes the length of the last frame although it starts at 0.32 s.
        for (std::size_t i = 0; i < frames.size(); ++i)
            w.add_frame(frames[i].data(), frames[i].size(), track, i * 40000000ull, i % 4 == 0);
        w.finalize();
    }
    auto probe = tool_output("ffprobe", {"-v", "error", "-count_frames", "-show_streams",
                                         "-show_format", dir / "ours.webm"});
    EXPECT_NE(probe.find("codec_name=vp9"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=32"), std::string::npos);
    EXPECT_NE(probe.find("nb_read_frames=9"), std::string::npos);
    EXPECT_NE(probe.find("TAG:Vorn16to12=1"), std::string::npos);
    EXPECT_NE(probe.find("duration=0.360000"), std::string::npos);
    auto info = tool_output("mkvinfo", {"-a", dir / "ours.webm"});
    for (const char* line :
         {"Codec ID: V_VP9", "Display width: 64", "Writing application: vorn-test",
          "Name: Vorn16to12", "Cue point", "Timestamp scale: 1000000"})
        EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
    EXPECT_EQ(info.find("Error"), std::string::npos) << info;
    std::istringstream lines(info);
    unsigned cue_lines = 0;
    for (std::string line; std::getline(lines, line);)
        cue_lines += line.find("Cue point") != std::string::npos;
    // One cue for each frame flagged as a key frame: 0, 4 and 8.
    EXPECT_EQ(cue_lines, 3u);

    // A track header that promises another size than the frames have is refused, so that no
    // row is read past the decoded image.
    {
        std::ofstream out(dir / "lying.webm", std::ios::binary | std::ios::trunc);
        vorn::mkv::segment_writer w(out);
        auto track = w.add_video_track(40, 24, "V_VP9");
        for (std::size_t i = 0; i < frames.size(); ++i)
            w.add_frame(frames[i].data(), frames[i].size(), track, i * 40000000ull, i % 4 == 0);
        w.finalize();
    }
    auto sb = vorn::make_streambuf((dir / "lying.webm").c_str());
    // The refusal must come from making the loader, before any cube is loaded. If nothing is
    // thrown, error_of returns "(no error)", which lacks this text, and the check fails.
    EXPECT_NE(error_of([&] {
                  vorn::make_cube_loader("lying.webm", *sb);
              }).find("first image differs in size from the track header"),
              std::string::npos);

    // ffmpeg decodes the same luma from our file as from its own, and so do we.
    EXPECT_EQ(ffmpeg_luma(dir / "ours.webm", v), v.luma);
    auto c = vorn::test::packed_voxels(vorn::test::load_file(dir / "ours.webm"));
    std::vector<std::uint16_t> got(c.size() / 2), codes(got.size());
    std::memcpy(got.data(), c.data(), c.size());
    std::memcpy(codes.data(), v.luma.data(), v.luma.size());
    // The file carries the Vorn16to12 tag, so our loader expands the codes, whereas ffmpeg above
    // returns them unchanged.
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], expand(codes[i])) << i;
}

TEST(WebmLoader, PicksTheVp9TrackAndRefusesOthers)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    auto v = random_video(rng, 16, 16, 3, 8);
    // The audio is mapped first, so the loader cannot simply take the first track. The three video
    // frames are shorter than the 0.2 s tone, so -shortest trims the audio and keeps the video
    // whole.
    auto with_audio = ffmpeg_webm(dir, "a.webm", v, {"-f", "lavfi", "-i", "sine=d=0.2"},
                                  {"-map", "1:a", "-map", "0:v", "-c:a", "libopus", "-shortest"});
    // Confirms that there really is a second track for the loader to pass over.
    EXPECT_NE(tool_output("ffprobe", {"-v", "error", "-show_streams", with_audio})
                  .find("codec_name=opus"),
              std::string::npos);
    EXPECT_EQ(vorn::test::packed_voxels(vorn::test::load_file(with_audio)), v.luma);

    tool_output("ffmpeg",
                {"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "16x16", "-i",
                 dir.write("v.yuv", yuv420(v)), "-c:v", "libvpx", dir / "vp8.webm"});
    auto sb = vorn::make_streambuf((dir / "vp8.webm").c_str());
    // A try block and not EXPECT_THROW, since both the error code and the message are checked.
    try {
        vorn::make_cube_loader("vp8.webm", *sb);
        ADD_FAILURE() << "a VP8 file was accepted";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument);
        EXPECT_NE(std::string(e.what()).find("no VP9 video track"), std::string::npos);
    }
    // Plain text, five bytes too short to hold a track, and an empty input. The second has an
    // explicit length.
    for (std::string junk :
         {std::string("not a webm"), std::string("\x1a\x45\xdf\xa3\x80", 5), std::string()}) {
        auto jb = vorn::test::bytes_streambuf(junk);
        EXPECT_THROW(vorn::make_cube_loader("j.webm", *jb), std::system_error);
    }
}

TEST(WebmLoader, DamagedFilesFailInAnOrderlyWay)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    auto v = random_video(rng, 24, 16, 6, 12);
    const auto good = vorn::test::read_file(ffmpeg_webm(dir, "c.webm", v));
    // A cut file is refused (EINVAL), or gives the whole frames before the cut.
    unsigned errors = 0, short_cubes = 0;
    // The step grows with the file, so close to 120 cuts are tried: 6000 bytes give a step of 51
    // and 118 cuts. The first cut leaves an empty file.
    for (std::size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 120) {
        auto r = vorn::test::try_load("c.webm", good.substr(0, cut));
        if (r.cube) {
            EXPECT_EQ(r.cube->view().width(), 24u) << "cut at " << cut;
            EXPECT_EQ(r.cube->view().height(), 16u) << "cut at " << cut;
            if (r.cube->view().depth() < 6)
                ++short_cubes;
        } else {
            // A plain runtime_error leaves the code empty and fails here, so a cut file must be
            // refused with a system_error.
            EXPECT_EQ(r.code, std::errc::invalid_argument) << "cut at " << cut << ": " << r.error;
            ++errors;
        }
    }
    // A cut that still yields all six frames counts in neither tally, so this shows that most cuts
    // had an effect.
    EXPECT_GT(errors + short_cubes, 100u);
    // Damaged bytes give a runtime error (a refused file or a frame that fails to decode), or
    // some cube.
    for (int round = 0; round < 200; ++round) {
        std::string bad = good;
        for (int k = 0; k < 3; ++k)
            bad[rng() % bad.size()] = static_cast<char>(rng());
        auto r = vorn::test::try_load("c.webm", bad);
        // Exceptions outside std::runtime_error, such as std::bad_alloc or std::length_error,
        // leave the flag false and fail the test.
        EXPECT_TRUE(r.cube || r.runtime_error) << r.error;
    }
}
