// Fuzzes the v3dpbd cube loader: header and body of outside files.
#include "cube-fuzz-util.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_cube_file("a.v3dpbd", data, size);
    return 0;
}
