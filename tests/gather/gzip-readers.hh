// The text of a gzip member as three readers see it: our own gzip stream buffer, python3's zlib
// and gzip -t. Each must take it as exactly one whole member with a matching trailer.
#pragma once

#include "vorn-test/mem-file-util.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/streambuf.hh"

#include <gtest/gtest.h>
#include <string>

namespace vorn::test {

// The decoded text (python3's), after checking that our reader gives the same and that gzip -t
// accepts the member.
inline std::string gunzip_checked(const temp_dir& dir, const std::string& gz)
{
    const auto file = dir / "member.gz";
    write_file(file, gz);
    EXPECT_NO_THROW(tool_output("gzip", {"-t", file}));
    const std::string text =
        tool_output("python3", {"-c",
                                "import sys, zlib\n"
                                "d = zlib.decompressobj(31)\n"
                                "out = d.decompress(open(sys.argv[1], 'rb').read())\n"
                                "assert d.eof and not d.unused_data, 'not one whole member'\n"
                                "sys.stdout.buffer.write(out)\n",
                                file});
    auto src = make_streambuf(make_mem_file(gz));
    auto in = make_filter_streambuf(*src, "gzip");
    EXPECT_TRUE(read_all(*in) == text) << "our reader decodes another text";
    EXPECT_NO_THROW(in->close()); // the trailer's CRC and length
    EXPECT_EQ(read_all(*src), "") << "bytes after the member";
    return text;
}

} // namespace vorn::test
