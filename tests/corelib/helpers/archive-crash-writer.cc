// Writes stored files into an archive until it is killed, and reports each file's name on
// stdout once its flush has returned (after a first line "open"). Used by archive-crash-test.
//
//     archive-crash-writer <archive> <seed>
#include "archive-crash-content.hh"
#include "vorn/archive.hh"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: archive-crash-writer <archive> <seed>\n");
        return 2;
    }
    unsigned long seed = std::strtoul(argv[2], nullptr, 10);
    vorn::archive ar(argv[1], false);
    // Tells the test that the archive exists; its random delay before the kill starts now.
    if (::write(1, "open\n", 5) != 5)
        return 1;
    for (unsigned i = 0;; ++i) {
        std::string name = "c" + std::to_string(i);
        auto data = crash_test::content(seed, i);
        auto w = ar.get_writer(name);
        w.write(data.data(), data.size());
        if (!w.flush())
            return 1;
        std::string line = name + "\n";
        if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return 1;
    }
}
