#include "export/writers.hh"
#include "vorn/archive.hh"
#include "vorn/commit-info.hh"
#include "vorn/delta.hh"
#include "vorn/streambuf.hh"
#include "vorn/utility.hh"

#include <stdexcept>

namespace vorn::exporter {

void write_raw(const mem_file& commits, std::uint32_t count, const std::string& path)
{
    // The stream only finds where each commit ends; the bytes go from the memory file's own
    // blocks straight into the archive writer.
    auto sb = make_streambuf(mem_file(commits));
    archive ar(path.c_str(), false);
    for (std::uint32_t i = 0; i < count; ++i) {
        auto p0 =
            static_cast<std::uint64_t>(sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in));
        commit_info ci;
        if (!ci.load(*sb))
            throw std::runtime_error("commit file no commit info");
        // The payload is read only to find where the commit ends.
        with_delta(ci.type, *sb, "commit file no delta", [](const auto&) {});
        auto p1 =
            static_cast<std::uint64_t>(sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in));
        char name[32];
        archive::writer w = ar.get_writer(to_string_lex(name, i));
        if (!w)
            throw std::runtime_error("failed to open file");
        for (std::uint64_t off = p0; off < p1;) {
            auto piece = commits.map(off);
            std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), p1 - off));
            w.write(piece.data(), n);
            off += n;
        }
        if (!w.flush())
            throw std::runtime_error("failed to close file");
    }
}

} // namespace vorn::exporter
