#include "vorn/model-cache-jobs.hh"

#include "vorn/model-cache.hh"
#include "vorn/print.hh"
#include "vorn/streambuf.hh"

#include <exception>
#include <ios>
#include <optional>

namespace vorn {

std::uint64_t load_snapshot(edge_model& m, std::streambuf& sb, const std::filesystem::path* keep_as)
{
    std::uint64_t n = 0;
    bool failed = false;
    std::exception_ptr error;
    {
        edge_model::loader l(m);
        try {
            n = l.init(sb);
        } catch (...) {
            error = std::current_exception();
        }
        failed = n == 0 && (error || m.has_pending());
        if (!failed && n != 0 && keep_as) {
            const auto took = sb.pubseekoff(0, std::ios::cur, std::ios::in);
            if (took > 0 && static_cast<std::uint64_t>(took) > cache_threshold &&
                sb.pubseekpos(0, std::ios::in) == 0) {
                try {
                    save_state_cache(*keep_as, sb);
                } catch (const std::exception& e) {
                    print("state_cache not saved: ", e.what());
                }
            }
        }
    }
    if (failed) {
        // The updater's end discards what the failed load left pending.
        edge_model::updater drop(m);
    }
    if (error)
        std::rethrow_exception(error);
    return failed ? 0 : n;
}

bool dump_model_cache(edge_model& m, std::uint32_t n, const std::filesystem::path& path)
{
    mem_file record;
    {
        edge_model::reader r(m);
        record = edge_model::view(m).dump_state(n);
        edge_model scratch;
        {
            edge_model::loader l(scratch);
            auto sb = make_streambuf(mem_file(record));
            if (l.init(*sb) != n)
                return false;
        }
        {
            edge_model::updater u(scratch);
            if (scratch.has_pending() && !u.apply())
                return false;
        }
        edge_model::reader check(scratch);
        if (!edge_model::view(scratch).equal(edge_model::view(m)))
            return false;
    }
    auto sb = make_streambuf(std::move(record));
    save_state_cache(path, *sb);
    return true;
}

} // namespace vorn
