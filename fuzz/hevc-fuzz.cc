// Fuzzes the HEVC cube loader's NAL unit splitting and decoding of outside streams.
#include "cube-fuzz-util.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_cube_file("a.hevc", data, size);
    return 0;
}
