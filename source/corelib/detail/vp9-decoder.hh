// A VP9 decoder of libvpx with one thread, released on every path. Failures are thrown as
// std::runtime_error: the given text followed by libvpx's text for the error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

namespace vorn {

class vp9_decoder {
public:
    // "Failed to init decoder: …"
    vp9_decoder(unsigned width, unsigned height);
    vp9_decoder(const vp9_decoder&) = delete;
    vp9_decoder& operator=(const vp9_decoder&) = delete;
    // Releases the decoder; a failure there is only reported by close().
    ~vp9_decoder();

    // "Failed to decode frame: …"
    void decode(const std::uint8_t* data, std::size_t len);
    // "Failed to flush frame: …"
    void flush();
    // The next image the decoder returns, or null.
    vpx_image_t* next_image();
    // "Failed to destroy decoder: …"
    void close();

private:
    vpx_codec_ctx_t _ctx{};
    vpx_codec_iter_t _iter = nullptr;
    bool _open = false;
};

} // namespace vorn
