/*
 * Encodes a cube as a WebM stream with one VP9 frame per slice, the voxels as luma and a constant
 * neutral chroma. savewebm_mem gives savewebm_vpx a memory buffer to write to; savewebm_vpx passes
 * the cube to savewebm_filter when opts.filter is set and otherwise drives libvpx itself. On that
 * second path 16-bit voxels are first companded in place, so the caller's array changes. With two
 * passes, a first encoder's statistics are kept in memory and read by a second one.
 */
#include "convert/savewebm.hh"

#include "convert/compand.hh"
#include "convert/savewebm-filter.hh"
#include "vorn/assert.hh"
#include "vorn/mem-file-writer.hh"
#include "vorn/mkv-writer.hh"
#include "vorn/print.hh"

#include <bit>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

namespace vorn::convert {

// Grows chroma when needed and never shrinks it. The returned pointer is valid until a later call
// makes the vector grow.
template <class T>
unsigned char* neutral_chroma_row(std::vector<unsigned char>& chroma, std::uint64_t w)
{
    constexpr std::size_t bytes = sizeof(T);
    // 4:2:0 chroma has one sample for two columns, rounded up: w = 5 needs 3 samples, 6 bytes at
    // 16 bits.
    std::size_t need = static_cast<std::size_t>((w + 1) / 2) * bytes;
    // Samples already present are kept, so a buffer must stay with one T: two bytes of 128 would
    // read as 0x8080 at 16 bits instead of 2048.
    std::size_t old = chroma.size() / bytes * bytes;
    if (chroma.size() < need) {
        chroma.resize(need);
        for (std::size_t i = old; i < need; i += bytes) {
            if constexpr (bytes == 1) {
                chroma[i] = 128;
            } else {
                chroma[i] = 2048 & 0xff; // little-endian 2048
                chroma[i + 1] = 2048 >> 8;
            }
        }
    }
    return chroma.data();
}

std::string writing_app()
{
    return str_glue("Vorn (libvpx-", vpx_codec_version_str(), ")").str();
}

namespace {

[[noreturn]] void vpx_fail(const char* prefix, vpx_codec_err_t err)
{
    throw std::runtime_error(str_glue(prefix, vpx_codec_err_to_string(err)).str());
}

void check(const char* prefix, vpx_codec_err_t err)
{
    if (err != VPX_CODEC_OK)
        vpx_fail(prefix, err);
}

// One initialised encoder, destroyed when it goes; finish() destroys it and checks the result.
class encoder {
public:
    encoder(vpx_codec_iface_t* iface, const vpx_codec_enc_cfg_t& cfg, vpx_codec_flags_t flags)
    {
        check("Failed to init encoder: ",
              vpx_codec_enc_init_ver(&_ctx, iface, &cfg, flags, VPX_ENCODER_ABI_VERSION));
        _live = true;
    }
    encoder(const encoder&) = delete;
    encoder& operator=(const encoder&) = delete;
    ~encoder()
    {
        if (_live)
            vpx_codec_destroy(&_ctx);
    }
    vpx_codec_ctx_t* get() { return &_ctx; }
    void finish()
    {
        // Cleared before the check, which may throw: the destructor would otherwise destroy the
        // context a second time.
        _live = false;
        check("Failed to destroy context: ", vpx_codec_destroy(&_ctx));
    }

private:
    vpx_codec_ctx_t _ctx{};
    bool _live = false;
};

// The value travels as a variadic argument, so the compiler cannot check Ctl against the type the
// control reads; set_codec_params casts its enum to int for this call.
template <class Ctl>
void control(vpx_codec_ctx_t* ctx, int id, Ctl value)
{
    check("Failed to set codec param: ", vpx_codec_control_(ctx, id, value));
}

// The codec controls, in this order, after every encoder initialisation.
void set_codec_params(vpx_codec_ctx_t* ctx, int cpu_used, int cq_level)
{
    control(ctx, VP8E_SET_CPUUSED, cpu_used);
    control(ctx, VP8E_SET_TUNING, static_cast<int>(VP8_TUNE_PSNR));
    control(ctx, VP8E_SET_CQ_LEVEL, cq_level);
    control(ctx, VP9E_SET_FRAME_PARALLEL_DECODING, 1);
}

} // namespace

template <class T>
void savewebm_vpx(std::ostream& out, T* voxels, std::vector<unsigned char>& chroma, std::uint64_t w,
                  std::uint64_t h, std::int64_t d, cube_enc_opts opts)
{
    static_assert(std::is_same_v<T, unsigned char> || std::is_same_v<T, unsigned short>);
    constexpr bool high = sizeof(T) == 2;
    // Taken before compand_12, so the command gets the voxels unaltered. The sizes are checked
    // because savewebm_filter takes 32-bit ones.
    if (opts.filter) {
        constexpr auto u32 = std::numeric_limits<std::uint32_t>::max();
        if (w > u32 || h > u32 || d > std::numeric_limits<std::int32_t>::max())
            throw std::runtime_error("Cube too large for the encoder command.");
        savewebm_filter<T>(out, voxels, static_cast<std::uint32_t>(w),
                           static_cast<std::uint32_t>(h), static_cast<std::int32_t>(d), opts);
        return;
    }
    const int cq_level = opts.cq_level.value_or(high ? 6 : 24);
    const int cpu_used = opts.cpu_used.value_or(-9);
    const int threads = opts.threads.value_or(1);
    const int passes = opts.passes.value_or(1);
    // Any value but 0 and 1 means two passes, 3 or -1 included.
    const bool two_pass = passes != 0 && passes != 1;
    // The codec takes 16-bit image sizes; larger values are refused by its initialisation.
    constexpr std::uint64_t max_side = 65536;
    // The bound also keeps the later casts exact: a row is at most 131,072 bytes, which fits the
    // int stride.
    if (w > max_side || h > max_side)
        throw std::runtime_error("Failed to init encoder: frame too large");
    const std::uint64_t slice = w * h;

    if constexpr (high)
        compand_12(reinterpret_cast<std::uint16_t*>(voxels),
                   static_cast<std::size_t>(slice * static_cast<std::uint64_t>(d > 0 ? d : 0)));

    vpx_codec_iface_t* iface = vpx_codec_vp9_cx();
    if (!iface)
        throw std::runtime_error(str_glue("Failed to get ", "VP9", " interface.").str());

    unsigned char* neutral = neutral_chroma_row<T>(chroma, w);
    vpx_image_t img{};
    img.fmt = high ? VPX_IMG_FMT_I42016 : VPX_IMG_FMT_I420;
    img.w = img.d_w = img.r_w = static_cast<unsigned>(w);
    img.h = img.d_h = img.r_h = static_cast<unsigned>(h);
    img.bit_depth = high ? 16 : 8;
    // Bits per pixel over all three planes: 16 + 2 · 16 / 4 = 24, or 8 + 2 · 8 / 4 = 12.
    img.bps = high ? 24 : 12;
    img.x_chroma_shift = img.y_chroma_shift = 1;
    img.stride[0] = static_cast<int>(w * sizeof(T));
    img.planes[1] = img.planes[2] = neutral;
    // A stride of 0 makes every chroma row the same memory, so the single row serves a plane of
    // any height.
    img.stride[1] = img.stride[2] = 0;
    img.img_data = reinterpret_cast<unsigned char*>(voxels);

    vpx_codec_enc_cfg_t cfg;
    check("Failed to get config: ", vpx_codec_enc_config_default(iface, &cfg, 0));
    cfg.g_threads = static_cast<unsigned>(threads);
    cfg.g_profile = high ? 2 : 0;
    cfg.g_w = static_cast<unsigned>(w);
    cfg.g_h = static_cast<unsigned>(h);
    // Companded samples hold 12 bits in 16-bit words, so the image says 16 and the encoder 12.
    cfg.g_bit_depth = high ? VPX_BITS_12 : VPX_BITS_8;
    cfg.g_input_bit_depth = high ? 12 : 8;
    // One frame lasts 50/1000 s, so slice i starts at i · 50 ms.
    cfg.g_timebase.num = 50;
    cfg.g_timebase.den = 1000;
    cfg.rc_dropframe_thresh = 0;
    cfg.rc_end_usage = VPX_Q;
    cfg.kf_mode = VPX_KF_AUTO;
    cfg.kf_min_dist = 0;
    // A maximum distance of 0 makes each slice a key frame, which can be decoded without the
    // slices before it.
    cfg.kf_max_dist = 0;
    // Every frame is a key frame, so the encoder's look-ahead buys nothing: without it the
    // output is the same and each encoder holds some 25 frames fewer.
    cfg.g_lag_in_frames = 0;
    const vpx_codec_flags_t flags = high ? VPX_CODEC_USE_HIGHBITDEPTH : 0;

    // Sends the slices, then the end of stream until a call yields no packet; on_packet answers
    // whether a packet counts as output.
    auto frame_loop = [&](encoder& enc, auto&& on_packet) {
        if (d < 0)
            return;
        for (std::int64_t i = 0;; ++i) {
            vpx_image_t* frame = nullptr;
            if (i < d) {
                img.planes[0] = reinterpret_cast<unsigned char*>(
                    voxels + static_cast<std::uint64_t>(i) * slice);
                frame = &img;
            }
            check("Failed to encode frame: ",
                  vpx_codec_encode(enc.get(), frame, i, 1, 0, VPX_DL_GOOD_QUALITY));
            bool got = false;
            vpx_codec_iter_t iter = nullptr;
            // on_packet stands left of || so that it runs for every packet. The packet memory
            // belongs to the encoder and holds only until its next call, so the callbacks must use
            // it at once.
            while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(enc.get(), &iter))
                got = on_packet(*pkt) || got;
            // For d = 2 the calls with i = 0 and 1 go on whatever they yield; from i = 2 on, frame
            // is null to flush the encoder, and the loop ends at the first call without an output
            // packet.
            if (!(i + 1 <= d || got))
                break;
        }
    };

    // These must outlive the second encoder, whose configuration points into them, and must not
    // grow once it is set up.
    std::vector<char> stats, mb_stats;
    if (two_pass) {
        cfg.g_pass = VPX_RC_FIRST_PASS;
        encoder enc(iface, cfg, flags);
        set_codec_params(enc.get(), cpu_used, cq_level);
        frame_loop(enc, [&](const vpx_codec_cx_pkt_t& pkt) {
            const auto& buf = pkt.data.twopass_stats;
            if (pkt.kind == VPX_CODEC_STATS_PKT) {
                auto p = static_cast<const char*>(buf.buf);
                stats.insert(stats.end(), p, p + buf.sz);
                return true;
            }
            if (pkt.kind == VPX_CODEC_FPMB_STATS_PKT) {
                const auto& mb = pkt.data.firstpass_mb_stats;
                auto p = static_cast<const char*>(mb.buf);
                mb_stats.insert(mb_stats.end(), p, p + mb.sz);
            }
            return false;
        });
        // A failure of the first pass throws before the segment writer exists, so out is still
        // untouched.
        enc.finish();
    }

    mkv::segment_writer segment(out);
    if constexpr (high)
        segment.add_tag({{"Vorn16to12", "1"}});
    segment.set_timecode_scale(1000000);
    segment.set_writing_app(writing_app());
    std::uint64_t track = segment.add_video_track(static_cast<std::uint32_t>(w),
                                                  static_cast<std::uint32_t>(h), "V_VP9");
    segment.set_stereo_mode(0);
    segment.set_display_size(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));

    if (two_pass) {
        cfg.g_pass = VPX_RC_LAST_PASS;
        cfg.rc_twopass_stats_in = {stats.data(), stats.size()};
        cfg.rc_firstpass_mb_stats_in = {mb_stats.data(), mb_stats.size()};
    } else {
        cfg.g_pass = VPX_RC_ONE_PASS;
    }
    encoder enc(iface, cfg, flags);
    set_codec_params(enc.get(), cpu_used, cq_level);
    const std::int64_t num = cfg.g_timebase.num, den = cfg.g_timebase.den;
    frame_loop(enc, [&](const vpx_codec_cx_pkt_t& pkt) {
        if (pkt.kind != VPX_CODEC_CX_FRAME_PKT)
            return false;
        // In nanoseconds, multiplied before the division to stay exact: pts 3 gives 3 · 50 ·
        // 1,000,000,000 / 1000 = 150,000,000.
        std::int64_t ts = pkt.data.frame.pts * num * 1000000000 / den;
        segment.add_frame(pkt.data.frame.buf, pkt.data.frame.sz, track,
                          static_cast<std::uint64_t>(ts),
                          (pkt.data.frame.flags & VPX_FRAME_IS_KEY) != 0);
        return true;
    });
    enc.finish();
    segment.finalize();
}

// Unless opts.filter is set, 16-bit voxels are overwritten; a caller who still needs them must
// pass a copy.
template <class T>
mem_file savewebm_mem(T* voxels, std::uint32_t w, std::uint32_t h, std::uint32_t d,
                      cube_enc_opts opts)
{
    mem_file_writer buf;
    std::ostream out(&buf);
    std::vector<unsigned char> chroma;
    savewebm_vpx<T>(out, voxels, chroma, w, h, d, std::move(opts));
    out.flush();
    // By default a stream records a failed write in its state instead of throwing, so the state is
    // tested before the buffer is handed over.
    if (!out)
        throw std::runtime_error("Failed to write WebM file.");
    return buf.take();
}

// The templates are defined in this source, so other sources can link to them for just these two
// voxel types.
template unsigned char* neutral_chroma_row<unsigned char>(std::vector<unsigned char>&,
                                                          std::uint64_t);
template unsigned char* neutral_chroma_row<unsigned short>(std::vector<unsigned char>&,
                                                           std::uint64_t);
template void savewebm_vpx<unsigned char>(std::ostream&, unsigned char*,
                                          std::vector<unsigned char>&, std::uint64_t, std::uint64_t,
                                          std::int64_t, cube_enc_opts);
template void savewebm_vpx<unsigned short>(std::ostream&, unsigned short*,
                                           std::vector<unsigned char>&, std::uint64_t,
                                           std::uint64_t, std::int64_t, cube_enc_opts);
template mem_file savewebm_mem<unsigned char>(unsigned char*, std::uint32_t, std::uint32_t,
                                              std::uint32_t, cube_enc_opts);
template mem_file savewebm_mem<unsigned short>(unsigned short*, std::uint32_t, std::uint32_t,
                                               std::uint32_t, cube_enc_opts);

} // namespace vorn::convert
