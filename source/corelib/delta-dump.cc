// Readable text of the delta payloads: the statistics line, then (verbose) every member, with
// the identifiers that new nodes receive written as "+@id".
#include "vorn/delta.hh"
#include "vorn/detail/delta-stats.hh"
#include "vorn/detail/patch-check.hh"

#include <ostream>

namespace vorn {

namespace {

struct new_id {
    node_id id;
};

std::ostream& operator<<(std::ostream& os, new_id n)
{
    return os << "+@" << n.id;
}

// Writes the place of a chain end, or the new node it stands for.
void end_place(std::ostream& os, const link_id& place, node_id id)
{
    if (place.is_none())
        os << new_id{id};
    else
        os << place;
}

void removed_props(std::ostream& os, const std::vector<prop_entry>& props)
{
    os << "\nprops:";
    for (const auto& p : props)
        os << "\n  - -" << p.node << '/' << p.text;
}

template <typename Ids>
void node_list(std::ostream& os, const Ids& ids, const char* item)
{
    os << "\nnodes:";
    for (auto id : ids)
        os << item << id;
}

std::ostream& finish(std::ostream& os)
{
    return os << '\n';
}

// The text of both forms of the proofreading reset: their nodes, then the removed properties.
template <typename Payload>
std::ostream& reset_dump(const Payload& d, std::ostream& os, unsigned verbose)
{
    os << stats_of(d).line();
    if (verbose == 0)
        return finish(os);
    node_list(os, d.nodes, "\n  - @");
    removed_props(os, d.props);
    return finish(os);
}

} // namespace

std::ostream& delta_traits<void, delta_type::add_edge_>::dump(const payload& d, std::ostream& os,
                                                              unsigned verbose, node_id nid0)
{
    os << stats_of(d).line();
    if (verbose == 0)
        return finish(os);
    const std::size_t n = d.nodes.size();
    const auto ids = node_ids(d, nid0);
    os << "\nleft: ";
    end_place(os, d.left, n ? ids.front() : nid0);
    if (n)
        os << ' ' << d.nodes.front();
    os << "\nright: ";
    end_place(os, d.right, n ? ids.back() : nid0);
    if (n)
        os << ' ' << d.nodes.back();
    os << "\nnodes:";
    for (std::size_t i = 1; i + 1 < n; ++i)
        os << "\n  - " << new_id{ids[i]} << ' ' << d.nodes[i];
    return finish(os);
}

std::ostream& delta_traits<void, delta_type::add_prop_>::dump(const payload& d, std::ostream& os,
                                                              unsigned verbose, node_id nid0)
{
    os << stats_of(d).line();
    if (verbose == 0)
        return finish(os);
    os << "\nlink: ";
    end_place(os, d.link, nid0);
    os << "\nnode: " << d.node << "\nprop: " << d.prop;
    return finish(os);
}

std::ostream& delta_traits<void, delta_type::chg_prop_>::dump(const payload& d, std::ostream& os,
                                                              unsigned verbose, node_id)
{
    os << stats_of(d).line();
    if (verbose == 0)
        return finish(os);
    os << "\nnode: " << d.node << "\nprop: " << d.prop;
    return finish(os);
}

// The nodes section numbers only the nodes it writes as "+@": a node linked to any existing
// place (node or segment) is shown at that place.
std::ostream& delta_traits<void, delta_type::add_patch_>::dump(const payload& d, std::ostream& os,
                                                               unsigned verbose, node_id nid0)
{
    os << stats_of(d).line();
    if (verbose == 0)
        return finish(os);
    os << "\nlinks:";
    for (const auto& l : d.links) {
        os << "\n  - " << l.index << "/@" << (l.place.first != 0 ? l.place.first : l.place.second);
        if (l.place.first != 0 && l.place.second != 0)
            os << '-' << l.place.second;
    }
    os << "\nprops:";
    for (const auto& p : d.props)
        os << "\n  - +" << p.node << '/' << p.text;
    os << "\nnodes:";
    node_id next = nid0;
    std::size_t cursor = 0;
    for (std::size_t p = 1; p <= d.nodes.size(); ++p) {
        const patch_link* l = model_PRIV::patch_link_of(d, p, cursor);
        os << "\n  - ";
        if (l && l->place.first != 0)
            os << l->place;
        else
            os << new_id{next++};
        os << ' ' << d.nodes[p - 1].attr << '/' << d.nodes[p - 1].parent;
    }
    return finish(os);
}

std::ostream& delta_traits<void, delta_type::del_patch_>::dump(const payload& d, std::ostream& os,
                                                               unsigned verbose, node_id)
{
    os << stats_of(d).line();
    if (verbose == 0)
        return finish(os);
    removed_props(os, d.props);
    node_list(os, d.nodes, "\n  - -@");
    return finish(os);
}

std::ostream& delta_traits<void, delta_type::proofread_>::dump(const payload& d, std::ostream& os,
                                                               unsigned verbose, node_id)
{
    os << stats_of(d).line();
    if (verbose == 0)
        return finish(os);
    node_list(os, d.nodes, "\n  - @");
    return finish(os);
}

std::ostream& delta_traits<void, delta_type::reset_proofread_0_>::dump(const payload& d,
                                                                       std::ostream& os,
                                                                       unsigned verbose, node_id)
{
    return reset_dump(d, os, verbose);
}

// Lists the words of the grouped node list as stored, not the identifiers they expand to.
std::ostream& delta_traits<void, delta_type::reset_proofread_>::dump(const payload& d,
                                                                     std::ostream& os,
                                                                     unsigned verbose, node_id)
{
    return reset_dump(d, os, verbose);
}

} // namespace vorn
