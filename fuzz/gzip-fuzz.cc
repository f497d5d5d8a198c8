// Feeds arbitrary bytes to the gzip-decoding stream buffer over a memory file: reads with small
// and large requests and steps back, then closes. Corrupt or cut-short data must end in
// std::system_error, never in a crash or a read outside the buffers.
#include "vorn-test/mem-file-util.hh"
#include "vorn/streambuf.hh"

#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto src = vorn::make_streambuf(
        vorn::test::make_mem_file({reinterpret_cast<const char*>(data), size}));
    auto gz = vorn::make_filter_streambuf(*src, "gzip");
    std::vector<char> buf(20000);
    try {
        std::size_t total = 0;
        for (int round = 0; round < 1000; ++round) {
            std::streamsize want = round % 3 == 2 ? 20000 : 100 + round % 7;
            std::streamsize got = gz->sgetn(buf.data(), want);
            total += static_cast<std::size_t>(got);
            if (got < want)
                break;
            if (round % 5 == 0)
                gz->pubseekoff(-std::min<std::streamoff>(got, 50), std::ios_base::cur,
                               std::ios_base::in);
            if (total > (std::size_t{64} << 20))
                break; // a bomb; enough has been shown
        }
        gz->close();
    } catch (const std::system_error&) {
        // corrupt or truncated data, or a give-back beyond what the filter keeps
    }
    // Whatever follows the member stays readable from the source.
    while (src->sbumpc() != std::char_traits<char>::eof()) {
    }
    return 0;
}
