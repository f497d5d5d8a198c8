// Compression of float patches into gzip members, on the core's memory zlib stream.
#include "trace/samples.hh"
#include "vorn/detail/zlib-stream.hh"

#include <algorithm>
#include <cstring>
#include <ios>
#include <stdexcept>
#include <system_error>

namespace vorn::trace {

std::vector<char> compress_floats(const float* data, std::size_t byte_count)
{
    zlib_stream z(zlib_stream::deflate_params{5, 31, 9, Z_FILTERED});
    z.reserve_output(byte_count + byte_count / 1000 + zlib_stream::block_size);
    z.write(data, byte_count);
    z.finish();
    return z.take_output();
}

bool decompress_floats(float* buf, std::size_t byte_count, const Sample& sample)
{
    zlib_stream z(sample.data.data(), sample.data.size(), 31);
    // Inflates straight into the caller's buffer; a spare block tells whether more would come.
    auto out = reinterpret_cast<char*>(buf);
    char spare[zlib_stream::block_size + zlib_stream::slack_size];
    std::size_t have = 0;
    while (!z.ended()) {
        const bool full = have == byte_count;
        char* dst = full ? spare : out + have;
        const std::size_t n = z.read_block(dst, full ? sizeof spare : byte_count - have);
        if (n == 0 && !z.ended() && z.input_exhausted())
            throw std::system_error(1, std::iostream_category()); // the member stops short
        if (full && n != 0)
            return false; // more bytes than the buffer holds
        have += n;
    }
    return have == byte_count;
}

} // namespace vorn::trace
