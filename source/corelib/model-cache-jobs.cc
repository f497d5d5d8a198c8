#include "vorn/model-cache-jobs.hh"

#include "vorn/model-cache.hh"
#include "vorn/model-state.hh"
#include "vorn/print.hh"
#include "vorn/save-to-mem-file.hh"
#include "vorn/streambuf.hh"

#include <algorithm>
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

namespace {

// Whether two snapshots hold the same model: the isolated vertices, listed in the order of a
// hash table, are compared as sets; everything else in order.
bool same_model(model_state a, model_state b)
{
    if (a.edges.size() != b.edges.size())
        return false;
    const auto isolated_first = [](model_state& st) {
        const auto vertices = std::stable_partition(
            st.edges.begin(), st.edges.end(), [](const auto& e) { return e.nodes.size() == 1; });
        std::sort(st.edges.begin(), vertices,
                  [](const auto& x, const auto& y) { return x.nodes[0] < y.nodes[0]; });
    };
    isolated_first(a);
    isolated_first(b);
    return a == b;
}

} // namespace

bool dump_model_cache(edge_model& m, const std::function<std::uint32_t()>& commit_number,
                      const std::filesystem::path& path)
{
    // Only the copy of the committed layer is made under the reader, so that a publication
    // waits no longer than that; the encoding and its check work on the copy.
    model_state st;
    std::uint32_t n = 0;
    {
        edge_model::reader r(m);
        n = commit_number();
        if (n == 0)
            return false;
        st = edge_model::view(m).state(n);
    }
    mem_file record = save_to_mem_file(st);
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
    model_state back;
    {
        edge_model::reader r(scratch);
        back = edge_model::view(scratch).state(n);
    }
    if (!same_model(std::move(st), std::move(back)))
        return false;
    auto sb = make_streambuf(std::move(record));
    save_state_cache(path, *sb);
    return true;
}

} // namespace vorn
