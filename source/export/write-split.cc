/*
 * Collects the whole model in memory, sorts the collected lines by group of trees and writes one
 * SWC file per group. The traversal reports to a forest_collector, which hands everything to a
 * ForestBuilder; the properties follow, then the builder forms the groups. The model's reader is
 * held only while collecting, so slow file output does not hold it. Files are committed one by
 * one, so a failure does not undo those already written.
 */
#include "export/forest.hh"
#include "export/output-file.hh"
#include "export/traversal.hh"
#include "export/writers.hh"
#include "vorn/swc-helper.hh"

#include <cerrno>
#include <climits>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <system_error>
#include <unistd.h>

namespace vorn::exporter {

namespace {

class forest_collector final : public forest_sink {
public:
    explicit forest_collector(ForestBuilder& b) : _b(b) {}
    void node(node_id id, node_id parent, const node_attr& attr) override
    {
        _b.add_node(id, parent, attr);
    }
    void loop(node_id id, node_id other) override { _b.add_loop(id, other); }

private:
    ForestBuilder& _b;
};

// The longest file name the directory takes.
std::size_t name_max(const std::string& dir)
{
    errno = 0;
    long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    // pathconf returns -1 both for "no limit" and for an error; either way the platform's constant
    // is used.
    if (n <= 0)
        return NAME_MAX;
    return static_cast<std::size_t>(n);
}

} // namespace

void write_split(edge_model& m, const swc_target& t)
{
    ForestBuilder b;
    {
        edge_model::reader rd(m);
        // Loops are not counted here, so items may still grow during the walk.
        b.items.reserve(m._nodes.size() + m._props.size());
        b.node_trees.reserve(m._nodes.size());
        forest_collector sink(b);
        traverse(m, sink);
        for (const auto& p : sorted_props(m))
            b.add_prop(p.node, *p.key, *p.value);
    }
    std::vector<TreeGroup> groups = b.make_groups();

    std::error_code ec;
    // An existing directory is no error, but a missing parent is.
    std::filesystem::create_directory(t.path, ec);
    if (ec)
        throw std::system_error(ec, t.path);

    // The items of each group, in the order they were collected.
    std::unordered_map<std::uint32_t, std::size_t> place;
    place.reserve(groups.size());
    // Maps a group's id to its position: with ids 7 and 3, an item of group 3 goes to members[1].
    for (std::size_t i = 0; i < groups.size(); ++i)
        place.emplace(groups[i].id, i);
    std::vector<std::vector<std::size_t>> members(groups.size());
    for (std::size_t k = 0; k < b.items.size(); ++k) {
        std::uint32_t g = b.group_of(b.items[k]);
        // Items of group 0 are written to no file.
        if (g != 0)
            members[place.at(g)].push_back(k);
    }

    const std::size_t max_len = name_max(t.path);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        bool shortened = false;
        std::string name = group_file_name(groups[i], i, t.gzip, max_len, &shortened);
        if (shortened)
            std::cerr << "warning: neuron name too long for a file name, written to `" << name
                      << "'\n";
        output_file file(t.path + "/" + name, t.gzip);
        std::ostream os(&file.buf());
        swc_output out(os);
        out.header();
        out.comment(t.comment.c_str());
        for (std::size_t k : members[i]) {
            ForestItem& it = b.items[k];
            switch (it.kind) {
            case ForestItem::annotation:
                out.annot(it.id, it.key.c_str(), it.value.c_str());
                break;
            case ForestItem::loop:
                out.loop(it.id, it.other);
                break;
            case ForestItem::node:
                out.node(it.id, it.other, it.attr);
                break;
            }
            it.id = 0; // consumed
        }
        // Errors in buffered output may show only after the flush, so the check follows it; a
        // throw here skips the commit.
        os.flush();
        if (!os)
            throw std::ios_base::failure("failed to write node",
                                         std::make_error_code(std::io_errc::stream));
        file.commit();
    }
}

} // namespace vorn::exporter
