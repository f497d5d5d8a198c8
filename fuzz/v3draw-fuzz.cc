// Fuzzes the v3draw cube loader: header and body of outside files.
#include "cube-fuzz-util.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_cube_file("a.v3draw", data, size);
    return 0;
}
