// vorn-repo-copy: copies the first commits of a repository archive into a new archive.
#include "repo-copy/copy-archive.hh"
#include "repo-copy/options.hh"
#include "vorn/cli.hh"

#include <iostream>

int main(int argc, char** argv)
{
    // Declared outside the try block, because the parsed options are needed after it. Parse
    // failures get a block of their own so that their message carries the program name.
    std::optional<vorn::repo_copy::copy_options> opts;
    try {
        opts = vorn::repo_copy::parse_options(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": failed to parse options: " << e.what() << "\n";
        return -1;
    }
    // An empty result means help was asked for, so the usage line is printed and the exit status
    // is 0.
    if (!opts) {
        std::cerr << argv[0] << " [-n NUM] DB_IN DB_OUT\n";
        return 0;
    }
    try {
        return vorn::repo_copy::copy_archive(opts->num, opts->db_in.c_str(), opts->db_out.c_str(),
                                             std::cerr);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return -1;
    } catch (...) {
        std::cerr << "unknown error\n";
        return -1;
    }
}
