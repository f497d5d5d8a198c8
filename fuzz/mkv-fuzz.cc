// Fuzzes the Matroska reader and the WebM cube loader with outside files.
#include "cube-fuzz-util.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_cube_file("a.webm", data, size);
    return 0;
}
