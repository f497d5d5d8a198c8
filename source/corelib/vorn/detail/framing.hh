// The constants of the message framing, shared by the sender and the receiver so that the two
// cannot drift apart. docs/formats/framing.md describes the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::framing {

// Longest header line, its line feed included; also the size of every header read.
inline constexpr std::size_t MAX_HEADER = 512;
// Size of the block a header is built in: text plus terminator always fit.
inline constexpr std::size_t HEADER_BLOCK = 2048;
// Most data bytes one chunk carries.
inline constexpr std::size_t MAX_CHUNK = 16384;
// The receive buffer of a connection.
inline constexpr std::size_t RECV_BUF = 16384;

// Type bytes as a header op prepares them; queueing copies the high nibble into the low one and
// zeroes the two bytes after it (0xC0 -> 0xCC 0x00 0x00 on the wire).
inline constexpr std::uint8_t TERM_HDR = 0xC0;  // header only, 3 bytes
inline constexpr std::uint8_t TERM_STR = 0xA0;  // short string: tag, length, then the string
inline constexpr std::uint8_t TERM_BODY = 0x90; // body: tag, size, then chunks
inline constexpr std::uint8_t TERM_FILL = 0x20; // the two bytes after a prepared type byte

inline constexpr std::size_t TERM_HDR_LEN = 3;
inline constexpr std::size_t TERM_STR_LEN = 7;
inline constexpr std::size_t TERM_BODY_LEN = 13;

// Chunk head: type byte, two zero bytes, 16-bit data length.
inline constexpr std::uint8_t CHUNK = 0x80;
inline constexpr std::uint8_t CHUNK_LAST = 0x10;
inline constexpr std::size_t CHUNK_HEAD_LEN = 5;

// A lone line feed between messages or chunks keeps an idle link alive.
inline constexpr char HEARTBEAT = '\n';

// Every type byte has its high bit set; the bytes of a header line never do.
inline constexpr std::uint8_t TYPE_BIT = 0x80;
// Classes of the type byte t after a header line (t & TYPE_MASK).
inline constexpr std::uint8_t TYPE_MASK = 0x70;
inline constexpr std::uint8_t TYPE_HDR = 0x40;
inline constexpr std::uint8_t TYPE_STR = 0x20;
inline constexpr std::uint8_t TYPE_BODY = 0x10;

// A header line that begins with this byte is marked for a use nobody sends; it is refused.
inline constexpr char MARK = '*';
// The reserved item starts 0xD0-0xEF are refused once this many of their bytes are in.
inline constexpr std::size_t RESERVED_LEN = 3;

// Where a type byte is read: where an item (a message or a chunk) may begin, or right behind a
// header line, where the message's terminator begins.
enum class frame_at : std::uint8_t { item, terminator };

// What a type byte announces.
enum class frame_kind : std::uint8_t {
    // Where an item may begin:
    line,        // below 0x80: a header line (a lone line feed is a heartbeat)
    marked_line, // MARK: a marked header line
    chunk,       // 0x80-0xBF: a chunk head; CHUNK_LAST marks the body's last
    stream_end,  // 0xC0-0xCF: a header-only terminator with no line before it
    reserved_d,  // 0xD0-0xDF: reserved, refused once RESERVED_LEN bytes are in
    reserved_e,  // 0xE0-0xEF: the same
    reserved,    // 0xF0-0xFF: reserved, refused at once
    // Behind a header line:
    stray,      // below 0x80: not a type byte
    term_hdr,   // class TYPE_HDR: header only
    term_str,   // class TYPE_STR: a short string follows
    term_body,  // class TYPE_BODY: a body of chunks follows
    term_other, // any other class
};

// The one reading of type bytes, for the receiver and for anyone checking what a sender wrote.
constexpr frame_kind classify(frame_at at, std::uint8_t b)
{
    if (at == frame_at::terminator) {
        if (!(b & TYPE_BIT))
            return frame_kind::stray;
        switch (b & TYPE_MASK) {
        case TYPE_HDR:
            return frame_kind::term_hdr;
        case TYPE_STR:
            return frame_kind::term_str;
        case TYPE_BODY:
            return frame_kind::term_body;
        default:
            return frame_kind::term_other;
        }
    }
    if (!(b & TYPE_BIT))
        return b == static_cast<std::uint8_t>(MARK) ? frame_kind::marked_line : frame_kind::line;
    switch (b & 0xF0) {
    case 0x80:
    case 0x90:
    case 0xA0:
    case 0xB0:
        return frame_kind::chunk;
    case 0xC0:
        return frame_kind::stream_end;
    case 0xD0:
        return frame_kind::reserved_d;
    case 0xE0:
        return frame_kind::reserved_e;
    default:
        return frame_kind::reserved;
    }
}

// The terminator's wire form of a prepared type byte.
constexpr std::uint8_t wire_type(std::uint8_t b)
{
    return static_cast<std::uint8_t>(b | (b >> 4));
}

inline void put_be16(unsigned char* p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void put_be64(unsigned char* p, std::uint64_t v)
{
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = static_cast<unsigned char>(v);
}
inline std::uint16_t get_be16(const unsigned char* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint64_t get_be64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace vorn::framing
