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
    z.write(data, byte_count);
    z.finish();
    return z.take_output();
}

bool decompress_floats(float* buf, std::size_t byte_count, const Sample& sample)
{
    zlib_stream z(sample.data.data(), sample.data.size(), 31);
    char block[zlib_stream::block_size + zlib_stream::slack_size];
    auto out = reinterpret_cast<char*>(buf);
    std::size_t have = 0;
    while (!z.ended()) {
        const std::size_t n = z.read_block(block, sizeof block);
        if (n == 0 && !z.ended() && z.input_exhausted())
            throw std::system_error(1, std::iostream_category()); // the member stops short
        if (n > byte_count - have)
            return false;
        std::memcpy(out + have, block, n);
        have += n;
    }
    return have == byte_count;
}

} // namespace vorn::trace
