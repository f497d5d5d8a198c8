#include "export/format-pool.hh"
#include "export/output-file.hh"
#include "export/parallel.hh"
#include "export/traversal.hh"
#include "export/walk-graph.hh"
#include "export/writers.hh"
#include "vorn/swc-helper.hh"

#include <algorithm>
#include <memory>
#include <ostream>
#include <thread>

namespace vorn::exporter {

void write_swc(edge_model& m, const swc_target& t)
{
    output_file file(t.path, t.gzip);
    std::ostream os(&file.buf());
    swc_output out(os);
    out.header();
    out.comment(t.comment.c_str());
    // Frees the walk's graph beside the rest of the write (joined at the latest when the
    // write ends, also by an exception): giving its hundreds of megabytes back to the system
    // takes a while, and the final sync waits for the disk anyway.
    std::jthread release;
    {
        edge_model::reader rd(m);
        {
            // The walk takes one thread and the writes another; the formatting the rest.
            const unsigned threads = pass_threads();
            auto g = std::make_unique<walk_graph>(m, threads);
            {
                format_pool pool(*g, file.buf(), std::max(threads, 3u) - 2);
                walk(*g, pool);
                pool.finish();
            }
            release = std::jthread([g = std::move(g)]() mutable { g.reset(); });
        }
        for (const auto& p : sorted_props(m))
            out.annot(p.node, p.key->c_str(), p.value->c_str());
    }
    os.flush();
    if (!os)
        throw std::ios_base::failure("failed to write node",
                                     std::make_error_code(std::io_errc::stream));
    file.commit();
}

} // namespace vorn::exporter
