// Text streams over memory files: mem_file_in reads a memory file (an answer body, a list) with
// every standard input operation, mem_file_out writes text (the catalog) into a growing memory
// file that is then sent. Both work on the memory file's own blocks, without a copy.
#pragma once

#include "vorn/mem-file-writer.hh"
#include "vorn/mem-file.hh"
#include "vorn/streambuf.hh"

#include <istream>
#include <memory>
#include <ostream>

namespace vorn::convert {

class mem_file_in : public std::istream {
public:
    // file must not be empty.
    explicit mem_file_in(mem_file file);

private:
    std::unique_ptr<Streambuf> _buf;
};

class mem_file_out : public std::ostream {
public:
    mem_file_out();
    // Flushes the stream and gives the text written; throws std::runtime_error with message when
    // the stream failed. The stream must not be written afterwards.
    mem_file take(const char* message);

private:
    mem_file_writer _buf;
};

} // namespace vorn::convert
