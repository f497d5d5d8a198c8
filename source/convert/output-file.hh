// An output file that appears only when it is complete: the bytes go to a temporary file beside
// the target, which commit() flushes, syncs, closes (checking every step) and renames over the
// target. Without a commit the temporary file is removed and an old target stays as it was.
#pragma once

#include "convert/fd-outbuf.hh"

#include <memory>
#include <ostream>
#include <string>

namespace vorn::convert {

class output_file {
public:
    // Throws std::runtime_error open_error when the temporary file cannot be created.
    output_file(const std::string& path, const char* open_error);
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    std::ostream& stream() { return _stream; }
    // Throws std::runtime_error close_error when any write, the sync, the close or the rename
    // failed; the temporary file is then removed.
    void commit(const char* close_error);

private:
    void discard() noexcept;

    std::string _path, _temp;
    int _fd = -1;
    std::unique_ptr<fd_outbuf> _buf;
    std::ostream _stream;
};

} // namespace vorn::convert
