#include "gather/file-limit.hh"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/resource.h>

namespace vorn::gather_limits {

void raise_file_limit(std::ostream& err)
{
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) {
        err << "cannot read the open-file limit: " << std::strerror(errno) << "\n";
        return;
    }
    rlim_t want = r.rlim_max;
    if (want == RLIM_INFINITY) {
        // The kernel refuses an unlimited count of descriptors; its ceiling is nr_open.
        unsigned long long n = 0;
        std::ifstream("/proc/sys/fs/nr_open") >> n;
        if (n == 0)
            return;
        want = static_cast<rlim_t>(n);
    }
    if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= want)
        return;
    rlim_t had = r.rlim_cur;
    r.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0)
        err << "cannot raise the open-file limit from " << had << " to " << want << ": "
            << std::strerror(errno) << "\n";
}

} // namespace vorn::gather_limits
