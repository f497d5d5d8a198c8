#include "gather/placement.hh"

#include "gather/open-beneath.hh"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vorn::gather_fs {

placement open_placement(const gather_env::stored_file& f, bool make_dirs, const char* failure)
{
    std::size_t slash = f.rel.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : f.rel.substr(0, slash);
    placement p;
    p.name = slash == std::string::npos ? f.rel : f.rel.substr(slash + 1);
    unique_fd root = open_root(f.root);
    if (root)
        p.dir = open_dir_beneath(root.get(), parent, make_dirs);
    if (!p.dir) {
        int err = errno;
        if (refused(err))
            throw std::runtime_error(failure);
        throw std::filesystem::filesystem_error(
            make_dirs ? "cannot create directories" : "cannot open directory",
            std::filesystem::path(f.root) / parent, std::error_code(err, std::generic_category()));
    }
    return p;
}

} // namespace vorn::gather_fs
