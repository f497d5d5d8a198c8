#include "export/format-pool.hh"
#include "export/output-file.hh"
#include "export/parallel.hh"
#include "export/traversal.hh"
#include "export/walk-graph.hh"
#include "export/writers.hh"
#include "vorn/swc-helper.hh"

#include <algorithm>
#include <ostream>

namespace vorn::exporter {

void write_swc(edge_model& m, const swc_target& t)
{
    output_file file(t.path, t.gzip);
    std::ostream os(&file.buf());
    swc_output out(os);
    out.header();
    out.comment(t.comment.c_str());
    {
        edge_model::reader rd(m);
        {
            // The walk takes one thread and the writes another; the formatting the rest.
            const unsigned threads = pass_threads();
            walk_graph g(m, threads);
            format_pool pool(g, file.buf(), std::max(threads, 3u) - 2);
            walk(g, pool);
            pool.finish();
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
