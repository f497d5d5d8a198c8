// A seekable output stream buffer over a growing memory file: what is written goes straight into
// the memory file's own blocks (a state snapshot, a WebM file), and a writer may go back and
// patch bytes already written (the WebM writer's sizes).
#pragma once

#include "vorn/mem-file.hh"

#include <cstdint>
#include <streambuf>

namespace vorn {

class mem_file_writer : public std::streambuf {
public:
    mem_file_writer() : _file(false) {}

    // The bytes written so far; the writer is empty afterwards and must not be used again.
    mem_file take() { return mem_file(std::move(_file)); }
    std::uint64_t size() const { return _file.size(); }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type overflow(int_type c) override;
    // Positions up to the end of what was written; beyond it the seek fails.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    mutable_mem_file _file;
    std::uint64_t _pos = 0;
};

} // namespace vorn
