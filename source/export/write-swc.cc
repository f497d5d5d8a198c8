#include "export/output-file.hh"
#include "export/traversal.hh"
#include "export/writers.hh"
#include "vorn/swc-helper.hh"

#include <ostream>

namespace vorn::exporter {

namespace {

class swc_sink final : public forest_sink {
public:
    explicit swc_sink(swc_output& out) : _out(out) {}
    void node(node_id id, node_id parent, const node_attr& attr) override
    {
        _out.node(id, parent, attr);
    }
    void loop(node_id id, node_id other) override { _out.loop(id, other); }

private:
    swc_output& _out;
};

} // namespace

void write_swc(edge_model& m, const swc_target& t)
{
    output_file file(t.path, t.gzip);
    std::ostream os(&file.buf());
    swc_output out(os);
    out.header();
    out.comment(t.comment.c_str());
    {
        edge_model::reader rd(m);
        swc_sink sink(out);
        traverse(m, sink);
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
