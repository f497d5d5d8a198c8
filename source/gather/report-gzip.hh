// The gzip member of the commit listing: deflate at level 4 with window bits 15, memory level
// 8 and the default strategy, behind the header the listing has always had (no name, comment,
// time or extra flags; operating system "unknown"). A short text goes through one deflate
// stream as it is written; a long one is cut into chunks that are written and deflated on
// several threads at once and joined into one member.
#pragma once

#include "vorn/asio.hh"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <zlib.h>

namespace vorn {

// A gzip member deflated straight into the end of a string. zlib's output does not depend on
// how its input is cut into pieces, so any block size gives the same bytes.
class gzip_text {
public:
    explicit gzip_text(std::string& out);
    gzip_text(const gzip_text&) = delete;
    gzip_text& operator=(const gzip_text&) = delete;
    ~gzip_text();

    void write(std::string_view text);
    // Deflates the last text and writes the trailer.
    void finish(std::string_view text);

private:
    std::string& _out;
    std::size_t _used = 0;
    z_stream _z{};
    gz_header _header{};
};

// Pool threads that may take chunks of one member besides the calling thread.
struct gzip_helpers {
    boost::asio::any_io_executor executor; // none: the calling thread does all the work
    unsigned threads = 0;                  // jobs posted to the executor at most
};

// Appends the text of chunk k to out (which comes empty).
using gzip_chunk_text = std::function<void(std::size_t k, std::string& out)>;

// One gzip member of the texts of chunks 0 to chunks - 1 (at least one), in that order. Each chunk
// is deflated on its own, with the last 32 KiB of the previous chunk's text as preset dictionary,
// and ends on a byte boundary (a sync flush; the last chunk ends the stream); the trailer holds the
// CRC-32 and length of the whole text. text runs on the calling thread and on up to
// helpers.threads pool threads at once, for one chunk at a time each, and only until this
// returns. When text throws, the exception of the lowest such chunk is rethrown once no
// thread works on the member any more.
std::string gzip_chunks(std::size_t chunks, const gzip_chunk_text& text,
                        const gzip_helpers& helpers);

} // namespace vorn
