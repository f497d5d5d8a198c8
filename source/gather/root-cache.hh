// The root directory of stored files, opened once and used again while its path still names the
// same directory: opening a file beneath it then costs one stat of the root instead of opening
// and closing the root for every file. One cache belongs to one thread.
#pragma once

#include "gather/unique-fd.hh"

#include <string>
#include <sys/types.h>

namespace vorn::gather_fs {

class root_cache {
public:
    // The directory root_dir as the path names it now (reached as the process finds it, links
    // included, like open_root), or -1 with errno set. A directory put in the old one's place
    // is opened afresh. The descriptor stays valid until the next call.
    int get(const std::string& root_dir);

private:
    std::string _path;
    unique_fd _fd;
    dev_t _dev = 0;
    ino_t _ino = 0;
};

} // namespace vorn::gather_fs
