/*
 * Splits Annex B byte streams into NAL units and decodes such units to luma pictures with
 * libavcodec. A decode call joins its units into one stream, lets the parser cut packets from it,
 * and passes each packet through send, which calls receive to hand finished pictures to the sink.
 * The packet and the frame are allocated once and reused, so calls on one object must not overlap.
 * Decode ends by draining the codec, and nothing here resets it, so a decoder object serves one
 * stream.
 */
#include "detail/hevc-decoder.hh"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <new>
#include <string>
#include <system_error>

namespace vorn::hevc {
namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), what);
}

std::string av_text(int rc)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, buf, sizeof buf);
    return buf;
}

} // namespace

// The returned spans point into the caller's buffer, which must outlive them. For 00 00 00 01 40
// 01 00 00 01 42 the search finds start codes at 1 and 6 and returns the units 40 01 and 42. Two
// start codes in a row yield an empty unit, which stays in the list.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> s)
{
    std::vector<std::span<const std::uint8_t>> units;
    const std::size_t n = s.size();
    // Finds the next start code 00 00 01 at or after i; returns n when there is none.
    auto next_start = [&](std::size_t i) {
        for (; i + 2 < n; ++i) {
            // A third byte above 1 rules out a start code at i, i + 1 and i + 2, so all three are
            // skipped: two here, one by the loop.
            if (s[i + 2] > 1) {
                i += 2;
                continue;
            }
            if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
                return i;
        }
        return n;
    };
    std::size_t start = next_start(0);
    while (start < n) {
        std::size_t begin = start + 3;
        std::size_t next = next_start(begin);
        std::size_t end = next;
        // Zero bytes before a start code (the four-byte form, trailing zeros) are no payload.
        while (end > begin && s[end - 1] == 0)
            --end;
        units.push_back(s.subspan(begin, end - begin));
        start = next;
    }
    return units;
}

decoder::decoder()
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (!codec)
        fail("no HEVC decoder");
    _ctx = avcodec_alloc_context3(codec);
    _parser = av_parser_init(AV_CODEC_ID_HEVC);
    _packet = av_packet_alloc();
    _frame = av_frame_alloc();
    if (!_ctx || !_parser || !_packet || !_frame) {
        // The destructor does not run when the constructor throws, so whatever was allocated is
        // freed here; release copes with members that are still null.
        release();
        throw std::bad_alloc();
    }
    _ctx->thread_count = 1;
    // Crop exactly by the conformance window, also at the left and top edge.
    _ctx->flags |= AV_CODEC_FLAG_UNALIGNED;
    // A damaged stream is an error, not a concealed picture.
    _ctx->err_recognition |= AV_EF_EXPLODE;
    int rc = avcodec_open2(_ctx, codec, nullptr);
    if (rc < 0) {
        release();
        fail("cannot open the HEVC decoder: " + av_text(rc));
    }
}

decoder::~decoder()
{
    release();
}

void decoder::release() noexcept
{
    av_frame_free(&_frame);
    av_packet_free(&_packet);
    if (_parser)
        av_parser_close(_parser);
    _parser = nullptr;
    avcodec_free_context(&_ctx);
}

void decoder::receive(const sink& out)
{
    for (;;) {
        int rc = avcodec_receive_frame(_ctx, _frame);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return;
        if (rc < 0)
            fail("HEVC decoding failed: " + av_text(rc));
        const AVPixFmtDescriptor* desc =
            av_pix_fmt_desc_get(static_cast<AVPixelFormat>(_frame->format));
        // Refuses formats that would break what picture promises: big-endian or packed samples,
        // luma outside plane 0, or a stride that is not positive and so has no meaning in the
        // unsigned field.
        if (!desc || (desc->flags & AV_PIX_FMT_FLAG_BE) ||
            !(desc->flags & AV_PIX_FMT_FLAG_PLANAR || desc->nb_components == 1) ||
            desc->comp[0].plane != 0 || _frame->width <= 0 || _frame->height <= 0 ||
            _frame->linesize[0] <= 0) {
            av_frame_unref(_frame);
            fail("unsupported HEVC picture format");
        }
        picture p;
        p.width = static_cast<unsigned>(_frame->width);
        p.height = static_cast<unsigned>(_frame->height);
        p.luma_bits = static_cast<unsigned>(desc->comp[0].depth);
        p.components = desc->nb_components;
        p.field = _frame->interlaced_frame != 0;
        p.luma = _frame->data[0];
        p.luma_stride = static_cast<std::size_t>(_frame->linesize[0]);
        // p.luma points into _frame, so the sink may use it only during the call. The frame is
        // unreferenced whether the sink returns or throws.
        try {
            out(p);
        } catch (...) {
            av_frame_unref(_frame);
            throw;
        }
        av_frame_unref(_frame);
    }
}

void decoder::send(const std::uint8_t* data, std::size_t len, const sink& out)
{
    // A null packet starts the drain. The arguments only choose between the two; the bytes
    // themselves travel in _packet, which decode has filled.
    AVPacket* packet = len || data ? _packet : nullptr;
    for (;;) {
        int rc = avcodec_send_packet(_ctx, packet);
        if (rc == AVERROR(EAGAIN)) {
            // Pictures wait for output; take them and offer the packet again.
            receive(out);
            continue;
        }
        if (rc < 0 && rc != AVERROR_EOF)
            fail("HEVC decoding failed: " + av_text(rc));
        break;
    }
    receive(out);
}

void decoder::decode(std::span<const std::span<const std::uint8_t>> units, const sink& out)
{
    // The units go back into one byte stream with four-byte start codes; the parser cuts it
    // into access units for the decoder.
    std::vector<std::uint8_t> stream;
    std::size_t total = 0;
    for (auto u : units)
        total += u.size() + 4;
    stream.reserve(total + AV_INPUT_BUFFER_PADDING_SIZE);
    for (auto u : units) {
        static constexpr std::uint8_t start[4] = {0, 0, 0, 1};
        stream.insert(stream.end(), start, start + 4);
        stream.insert(stream.end(), u.begin(), u.end());
    }
    const std::uint8_t* p = stream.data();
    // Taken before the padding is added, so the zeros never count as stream data. They are there
    // because libavcodec may read past the end of its input.
    std::size_t left = stream.size();
    stream.insert(stream.end(), AV_INPUT_BUFFER_PADDING_SIZE, 0);
    p = stream.data();
    for (;;) {
        std::uint8_t* pkt = nullptr;
        int pkt_size = 0;
        int chunk = left > (1u << 30) ? 1 << 30 : static_cast<int>(left);
        int used = av_parser_parse2(_parser, _ctx, &pkt, &pkt_size, p, chunk, AV_NOPTS_VALUE,
                                    AV_NOPTS_VALUE, 0);
        if (used < 0)
            fail("HEVC decoding failed: " + av_text(used));
        p += used;
        left -= static_cast<std::size_t>(used);
        if (pkt_size > 0) {
            _packet->data = pkt;
            _packet->size = pkt_size;
            send(pkt, static_cast<std::size_t>(pkt_size), out);
        }
        // The pass with chunk 0 tells the parser that the input has ended and makes it give out
        // the last access unit, so the loop stops only after that pass.
        if (chunk == 0)
            break;
    }
    // End of stream: the decoder outputs what it still holds.
    _packet->data = nullptr;
    _packet->size = 0;
    send(nullptr, 0, out);
}

} // namespace vorn::hevc
