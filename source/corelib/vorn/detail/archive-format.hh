// The byte layout of a repository archive (docs/formats/archive.md), shared by its writer and
// its reader.
//
// A stored file is a run of chunk records in LMDB's main database. The key of a chunk is the
// file's name (cut to 503 bytes), one byte 0xFF, then the chunk's offset in the file as LEB128.
// The value is one flag byte (0xFF: more chunks follow, 0x00: last chunk) and the payload:
// exactly 65,519 bytes in every chunk but the last, 0 to 65,519 in the last. An empty file is one
// record at offset 0 whose value is the single byte 0x00.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::archive_format {

inline constexpr std::size_t CHUNK_SIZE = 65520;             // flag byte + full payload
inline constexpr std::size_t CHUNK_PAYLOAD = CHUNK_SIZE - 1; // 65,519
inline constexpr std::size_t MAX_NAME = 503;
inline constexpr std::size_t KEY_BUFFER = 512;
inline constexpr unsigned char KEY_SEPARATOR = 0xFF;
inline constexpr unsigned char FLAG_MORE = 0xFF;
inline constexpr unsigned char FLAG_LAST = 0x00;
// The map size an archive starts with; it grows when it fills up.
inline constexpr std::size_t INITIAL_MAP_SIZE = 2097152000;

// Writes the separator and the LEB128 offset behind a name of name_len bytes; returns the key's
// length. The buffer holds KEY_BUFFER bytes and name_len is at most MAX_NAME.
inline std::size_t chunk_key(unsigned char* key, std::size_t name_len, std::uint64_t offset)
{
    std::size_t n = name_len;
    key[n++] = KEY_SEPARATOR;
    do {
        unsigned char b = offset & 0x7F;
        offset >>= 7;
        key[n++] = offset ? (b | 0x80) : b;
    } while (offset);
    return n;
}

} // namespace vorn::archive_format
