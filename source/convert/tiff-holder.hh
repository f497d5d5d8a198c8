// The owner of an open libtiff handle, and the in-memory file that can stand behind one: a tiled
// copy is built in memory before it is written out, and read back from memory later.
#pragma once

#include <cstdint>
#include <memory>
#include <tiffio.h>
#include <vector>

namespace vorn::convert {

class Tiff {
public:
    // The bytes behind a handle opened over memory. A seek may go past the end; a later write
    // fills the gap with zeros. Reads stop at the end.
    struct MemBuf {
        std::vector<unsigned char> data;
        std::uint64_t pos = 0;
        bool ro = false;

        std::uint64_t read(void* buf, std::uint64_t n);
        std::uint64_t write(const void* buf, std::uint64_t n);
        std::uint64_t seek(std::int64_t offset, int whence);
    };

    Tiff() = default;
    explicit Tiff(TIFF* tif) : _tif(tif) {}
    Tiff(Tiff&& o) noexcept : _tif(o._tif), _buf(std::move(o._buf)) { o._tif = nullptr; }
    Tiff& operator=(Tiff&& o) noexcept;
    Tiff(const Tiff&) = delete;
    Tiff& operator=(const Tiff&) = delete;
    // Closes the handle first, then drops this share of the buffer.
    ~Tiff();

    // A read-only handle over the bytes; mode must not contain 'w'. The handle is null when
    // libtiff refuses the bytes.
    static Tiff open_mem(std::vector<unsigned char> bytes, const char* mode);
    // A handle that writes into a new empty buffer; mode must contain 'w'.
    static Tiff create_mem(const char* mode);

    TIFF* get() const { return _tif; }
    explicit operator bool() const { return _tif != nullptr; }
    // Moves the bytes out of the buffer (only for a handle opened over memory).
    std::vector<unsigned char> take_buffer();
    // Closes the handle now (the buffer stays while this holder keeps it).
    void close();

private:
    static Tiff open_buf(std::shared_ptr<MemBuf> buf, const char* mode);

    TIFF* _tif = nullptr;
    std::shared_ptr<MemBuf> _buf;
};

} // namespace vorn::convert
