// Input stream buffers: the stream type every loader reads its bytes through.
//
// vorn::Streambuf is a standard narrow stream buffer with one added operation, close, which
// releases the source and reports what went wrong. Failures of the source surface as exceptions
// (std::system_error), never as a silent end of data.
#pragma once

#include "vorn/mem-file.hh"

#include <cstdint>
#include <memory>
#include <streambuf>

namespace vorn {

namespace streambuf_PRIV {
struct get_area;
}

class Streambuf : public std::streambuf {
public:
    // Releases the source; throws when the release fails (or, for a filter, when the rest of its
    // data is corrupt). The stream buffer must not be read afterwards.
    virtual void close() = 0;

    // The bytes from the read position to the end, when the source knows them exactly (a
    // memory file); -1 when it does not.
    virtual std::int64_t bytes_left() { return -1; }

private:
    // Lets a filter consume another stream buffer's get area in place.
    friend struct streambuf_PRIV::get_area;
};

// A reader over the whole memory file from offset 0; takes over the handle.
std::unique_ptr<Streambuf> make_streambuf(mem_file&& file);

// A reader over the file at path (opened "rb"). Throws std::system_error with errno when the
// file cannot be opened.
std::unique_ptr<Streambuf> make_streambuf(const char* path);
// A reader over an open file descriptor, from where it stands; takes the descriptor over and
// closes it with the stream buffer. Throws std::system_error with errno (the descriptor then
// closed) when it cannot be used.
std::unique_ptr<Streambuf> make_fd_streambuf(int fd);

// A decoding filter over source, which must outlive it and is neither closed nor freed by it.
// Only the encoding "gzip" is known; any other name gives null.
std::unique_ptr<Streambuf> make_filter_streambuf(Streambuf& source, const char* encoding);

} // namespace vorn
