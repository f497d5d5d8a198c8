/*
 * Copies commits by number from one archive to another, rebuilding the bytes of each from its
 * decoded header and delta. The header is loaded first, since its type selects which delta decoder
 * reads the rest of the same stream. Writes go through a buffered section of the output that is
 * closed only after the last commit.
 */
#include "repo-copy/copy-archive.hh"

#include "vorn/archive.hh"
#include "vorn/delta.hh"
#include "vorn/error.hh"
#include "vorn/streambuf.hh"
#include "vorn/utility.hh"

#include <ostream>
#include <sstream>

namespace vorn::repo_copy {

template <delta_type T>
std::string reencode_commit(commit_info info, std::streambuf& sb)
{
    // The stream has to stand just behind the commit header, because the delta is read from the
    // current position.
    delta<T> d;
    if (!delta_traits<void, T>::load(d, sb))
        throw_runtime_error("failed to load delta");
    std::ostringstream head, body;
    if (!info.save(*head.rdbuf()))
        throw_runtime_error("failed to save info");
    if (!delta_traits<void, T>::save(d, *body.rdbuf()))
        throw_runtime_error("failed to save delta");
    // The header goes in front of the delta, the order in which copy_archive and this function
    // read them.
    return head.str() + body.str();
}

namespace {

std::string reencode(const commit_info& info, std::streambuf& sb)
{
    switch (info.type) {
    case delta_type::invalid:
        throw_runtime_error("invalid delta type");
#define VORN_REENCODE(t)                                                                           \
    case delta_type::t:                                                                            \
        return reencode_commit<delta_type::t>(info, sb);
        VORN_REENCODE(add_edge_)
        VORN_REENCODE(add_prop_)
        VORN_REENCODE(chg_prop_)
        VORN_REENCODE(add_patch_)
        VORN_REENCODE(del_patch_)
        VORN_REENCODE(proofread_)
        VORN_REENCODE(reset_proofread_0_)
        VORN_REENCODE(reset_proofread_)
#undef VORN_REENCODE
    }
    // Reached when the stored type matches none of the cases above.
    throw_runtime_error("invalid delta type2");
}

} // namespace

int copy_archive(std::uint32_t num, const char* db_in, const char* db_out, std::ostream& err)
{
    archive in(db_in, true);
    archive out(db_out, false);
    out.begin_buffered(2);
    // The index serves as both archive key and expected commit id. With num 3 the bound at the end
    // of the loop is 2, so the loop leaves after commits 0, 1 and 2; at least one commit is tried
    // for any num.
    for (std::uint32_t i = 0;; i++) {
        char key_buf[32];
        std::string_view key = to_string_lex(key_buf, i);
        auto sb = in.reader_streambuf(key);
        if (!sb)
            break;
        commit_info info;
        if (!info.load(*sb))
            throw_runtime_error("commit file no commit info");
        // A commit stored under another number's key stops the copy instead of being passed on.
        if (info.id != i)
            throw_runtime_error("commit file wrong id");
        std::string bytes = reencode(info, *sb);
        archive::writer w = out.get_writer(key);
        w.write(bytes.data(), bytes.size());
        if (!w.flush()) {
            err << "failed to add commit\n";
            return -1;
        }
        // Unsigned arithmetic: with num 0 the bound is the largest index.
        if (!(i + 1 <= num - 1))
            break;
    }
    // Success is reported only once the buffered section has ended without error.
    if (!out.end_buffered()) {
        err << "failed to flush output\n";
        return -1;
    }
    return 0;
}

} // namespace vorn::repo_copy
