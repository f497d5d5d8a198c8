// A gzip-compressing output stream buffer over another stream buffer, with zlib's default
// settings (default level, 32 KiB window, memory level 8) and a plain gzip header (no file
// name, no comment, time 0).
#pragma once

#include <streambuf>
#include <vector>
#include <zlib.h>

namespace vorn::map {

class gzip_outbuf : public std::streambuf {
public:
    explicit gzip_outbuf(std::streambuf& sink);
    ~gzip_outbuf() override;
    gzip_outbuf(const gzip_outbuf&) = delete;
    gzip_outbuf& operator=(const gzip_outbuf&) = delete;

    // Compresses what is left and writes the gzip trailer; false when the sink refused bytes.
    bool finish();

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    bool deflate_input(int flush);

    std::streambuf& _sink;
    z_stream _z{};
    std::vector<char> _in, _out;
    bool _failed = false, _finished = false;
};

} // namespace vorn::map
