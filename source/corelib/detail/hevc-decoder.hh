// Our HEVC decoding layer: Annex B NAL unit splitting, and a decoder (libavcodec's, one
// thread) that takes NAL units in file order and hands out the pictures in output order,
// cropped by their conformance window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

struct AVCodecContext;
struct AVCodecParserContext;
struct AVPacket;
struct AVFrame;

namespace vorn::hevc {

// NAL unit types the loader looks at.
inline constexpr unsigned nal_eos = 36;

// The NAL units of an Annex B byte stream, each without its start code (and without the
// zero bytes that trail it). Bytes before the first start code are no unit.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream);

inline unsigned nal_type(std::span<const std::uint8_t> unit)
{
    return unit.empty() ? 0 : (unit[0] >> 1) & 0x3f;
}

// One output picture: its luma plane after cropping.
struct picture {
    unsigned width = 0, height = 0;
    unsigned luma_bits = 0;             // bits per luma sample
    unsigned components = 0;            // 1 for 4:0:0
    bool field = false;                 // a field of an interlaced picture
    const std::uint8_t* luma = nullptr; // 16-bit little-endian samples when luma_bits > 8
    std::size_t luma_stride = 0;        // bytes
};

class decoder {
public:
    // Throws std::system_error (EINVAL) when the decoder cannot be set up, std::bad_alloc.
    decoder();
    decoder(const decoder&) = delete;
    decoder& operator=(const decoder&) = delete;
    ~decoder();

    using sink = std::function<void(const picture&)>;
    // Decodes NAL units (without start codes) in file order; every picture that becomes due
    // for output goes to the sink. Throws std::system_error (EINVAL) "HEVC decoding failed"
    // for a damaged stream.
    void decode(std::span<const std::span<const std::uint8_t>> units, const sink& out);

private:
    void send(const std::uint8_t* data, std::size_t len, const sink& out);
    void receive(const sink& out);
    void release() noexcept;

    AVCodecContext* _ctx = nullptr;
    AVCodecParserContext* _parser = nullptr;
    AVPacket* _packet = nullptr;
    AVFrame* _frame = nullptr;
};

} // namespace vorn::hevc
