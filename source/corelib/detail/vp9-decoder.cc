/*
 * Wraps a libvpx VP9 decoder. After a decode or flush the caller takes images with next_image
 * until it returns null; both calls restart the iterator, and the next decode ends the life of
 * earlier images. _open tells whether there is still a context to destroy, which close does with
 * error reporting and the destructor without.
 */
#include "detail/vp9-decoder.hh"

#include "vorn/error.hh"

#include <limits>

namespace vorn {
namespace {

// libvpx's deadline for one decode call, in microseconds.
constexpr long deadline = 50;

} // namespace

vp9_decoder::vp9_decoder(unsigned width, unsigned height)
{
    vpx_codec_dec_cfg_t cfg{};
    cfg.threads = 1;
    cfg.w = width;
    cfg.h = height;
    auto rc = vpx_codec_dec_init(&_ctx, vpx_codec_vp9_dx(), &cfg, 0);
    if (rc != VPX_CODEC_OK)
        throw_runtime_error("Failed to init decoder: ", vpx_codec_err_to_string(rc));
    _open = true;
}

vp9_decoder::~vp9_decoder()
{
    if (_open)
        vpx_codec_destroy(&_ctx);
}

void vp9_decoder::decode(const std::uint8_t* data, std::size_t len)
{
    // Checked before the cast below, which would silently shorten a longer length.
    if (len > std::numeric_limits<unsigned>::max())
        throw_runtime_error("Failed to decode frame: ",
                            vpx_codec_err_to_string(VPX_CODEC_MEM_ERROR));
    auto rc = vpx_codec_decode(&_ctx, data, static_cast<unsigned>(len), nullptr, deadline);
    if (rc != VPX_CODEC_OK)
        throw_runtime_error("Failed to decode frame: ", vpx_codec_err_to_string(rc));
    _iter = nullptr;
}

void vp9_decoder::flush()
{
    auto rc = vpx_codec_decode(&_ctx, nullptr, 0, nullptr, deadline);
    if (rc != VPX_CODEC_OK)
        throw_runtime_error("Failed to flush frame: ", vpx_codec_err_to_string(rc));
    _iter = nullptr;
}

vpx_image_t* vp9_decoder::next_image()
{
    return vpx_codec_get_frame(&_ctx, &_iter);
}

void vp9_decoder::close()
{
    if (!_open)
        return;
    // Cleared before the destroy call, so that the destructor does not destroy the context a
    // second time when this function throws.
    _open = false;
    auto rc = vpx_codec_destroy(&_ctx);
    if (rc != VPX_CODEC_OK)
        throw_runtime_error("Failed to destroy decoder: ", vpx_codec_err_to_string(rc));
}

} // namespace vorn
