// Readable text of the delta payloads: the statistics line, then (verbose) every member, with
// the identifiers that new nodes receive written as "+@id". One body of code writes either to
// a stream (its numbers formatted by the stream) or appended to a string (its numbers written
// with std::to_chars as a stream with default formatting writes them), the fast form of long
// listings.
#include "vorn/delta.hh"
#include "vorn/detail/delta-stats.hh"
#include "vorn/detail/patch-check.hh"

#include <charconv>
#include <ostream>
#include <string>
#include <string_view>

namespace vorn {

namespace {

// Text to a stream: everything goes through the stream's own formatting.
struct stream_text {
    std::ostream& os;

    template <typename V>
    stream_text& operator<<(const V& v)
    {
        os << v;
        return *this;
    }
    stream_text& operator<<(const delta_stats& s)
    {
        os << s.line();
        return *this;
    }
};

// Text appended to a string.
struct string_text {
    std::string& s;

    string_text& operator<<(char c)
    {
        s += c;
        return *this;
    }
    string_text& operator<<(std::string_view v)
    {
        s += v;
        return *this;
    }
    string_text& operator<<(const char* v) { return *this << std::string_view(v); }
    string_text& operator<<(const std::string& v) { return *this << std::string_view(v); }
    string_text& operator<<(std::uint32_t v)
    {
        char buf[16];
        return *this << std::string_view(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    }
    // The shortest of fixed and exponent form with six significant digits, as "%g" and a
    // stream's default formatting give it.
    string_text& operator<<(double v)
    {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
        return *this << std::string_view(buf, r.ptr);
    }
    string_text& operator<<(const link_id& l)
    {
        *this << '@' << l.first;
        if (l.second != 0)
            *this << '-' << l.second;
        return *this;
    }
    string_text& operator<<(const node_attr& a)
    {
        return *this << '(' << a.x() << ',' << a.y() << ',' << a.z() << ';' << a.misc.type() << ','
                     << a.misc.radius() << ')';
    }
    string_text& operator<<(const delta_stats& st)
    {
        st.append_line(s);
        return *this;
    }
};

// The identifier a new node receives.
template <typename Out>
void new_id(Out& out, node_id id)
{
    out << "+@" << id;
}

// Writes the place of a chain end, or the new node it stands for.
template <typename Out>
void end_place(Out& out, const link_id& place, node_id id)
{
    if (place.is_none())
        new_id(out, id);
    else
        out << place;
}

template <typename Out>
void removed_props(Out& out, const std::vector<prop_entry>& props)
{
    out << "\nprops:";
    for (const auto& p : props)
        out << "\n  - -" << p.node << '/' << p.text;
}

template <typename Out, typename Ids>
void node_list(Out& out, const Ids& ids, const char* item)
{
    out << "\nnodes:";
    for (auto id : ids)
        out << item << id;
}

template <typename Out>
void add_edge_text(const delta<delta_type::add_edge_>& d, Out& out, unsigned verbose, node_id nid0)
{
    out << stats_of(d);
    if (verbose == 0)
        return;
    const std::size_t n = d.nodes.size();
    const auto ids = node_ids(d, nid0);
    out << "\nleft: ";
    end_place(out, d.left, n ? ids.front() : nid0);
    if (n)
        out << ' ' << d.nodes.front();
    out << "\nright: ";
    end_place(out, d.right, n ? ids.back() : nid0);
    if (n)
        out << ' ' << d.nodes.back();
    out << "\nnodes:";
    for (std::size_t i = 1; i + 1 < n; ++i) {
        out << "\n  - ";
        new_id(out, ids[i]);
        out << ' ' << d.nodes[i];
    }
}

template <typename Out>
void add_prop_text(const delta<delta_type::add_prop_>& d, Out& out, unsigned verbose, node_id nid0)
{
    out << stats_of(d);
    if (verbose == 0)
        return;
    out << "\nlink: ";
    end_place(out, d.link, nid0);
    out << "\nnode: " << d.node << "\nprop: " << d.prop;
}

template <typename Out>
void chg_prop_text(const delta<delta_type::chg_prop_>& d, Out& out, unsigned verbose, node_id)
{
    out << stats_of(d);
    if (verbose == 0)
        return;
    out << "\nnode: " << d.node << "\nprop: " << d.prop;
}

// The nodes section numbers only the nodes it writes as "+@": a node linked to any existing
// place (node or segment) is shown at that place.
template <typename Out>
void add_patch_text(const delta<delta_type::add_patch_>& d, Out& out, unsigned verbose,
                    node_id nid0)
{
    out << stats_of(d);
    if (verbose == 0)
        return;
    out << "\nlinks:";
    for (const auto& l : d.links) {
        out << "\n  - " << l.index << "/@" << (l.place.first != 0 ? l.place.first : l.place.second);
        if (l.place.first != 0 && l.place.second != 0)
            out << '-' << l.place.second;
    }
    out << "\nprops:";
    for (const auto& p : d.props)
        out << "\n  - +" << p.node << '/' << p.text;
    out << "\nnodes:";
    node_id next = nid0;
    std::size_t cursor = 0;
    for (std::size_t p = 1; p <= d.nodes.size(); ++p) {
        const patch_link* l = model_PRIV::patch_link_of(d, p, cursor);
        out << "\n  - ";
        if (l && l->place.first != 0)
            out << l->place;
        else
            new_id(out, next++);
        out << ' ' << d.nodes[p - 1].attr << '/' << d.nodes[p - 1].parent;
    }
}

template <typename Out>
void del_patch_text(const delta<delta_type::del_patch_>& d, Out& out, unsigned verbose, node_id)
{
    out << stats_of(d);
    if (verbose == 0)
        return;
    removed_props(out, d.props);
    node_list(out, d.nodes, "\n  - -@");
}

template <typename Out>
void proofread_text(const delta<delta_type::proofread_>& d, Out& out, unsigned verbose, node_id)
{
    out << stats_of(d);
    if (verbose == 0)
        return;
    node_list(out, d.nodes, "\n  - @");
}

// Both forms of the proofreading reset: their nodes, then the removed properties. The grouped
// form lists the words of its node list as stored, not the identifiers they expand to.
template <typename Out, typename Payload>
void reset_text(const Payload& d, Out& out, unsigned verbose, node_id)
{
    out << stats_of(d);
    if (verbose == 0)
        return;
    node_list(out, d.nodes, "\n  - @");
    removed_props(out, d.props);
}

} // namespace

#define VORN_DELTA_DUMP(T, text)                                                                   \
    std::ostream& delta_traits<void, T>::dump(const payload& d, std::ostream& os,                  \
                                              unsigned verbose, node_id nid0)                      \
    {                                                                                              \
        stream_text out{os};                                                                       \
        text(d, out, verbose, nid0);                                                               \
        return os << '\n';                                                                         \
    }                                                                                              \
    void delta_traits<void, T>::dump(const payload& d, std::string& s, unsigned verbose,           \
                                     node_id nid0)                                                 \
    {                                                                                              \
        string_text out{s};                                                                        \
        text(d, out, verbose, nid0);                                                               \
        s += '\n';                                                                                 \
    }

VORN_DELTA_DUMP(delta_type::add_edge_, add_edge_text)
VORN_DELTA_DUMP(delta_type::add_prop_, add_prop_text)
VORN_DELTA_DUMP(delta_type::chg_prop_, chg_prop_text)
VORN_DELTA_DUMP(delta_type::add_patch_, add_patch_text)
VORN_DELTA_DUMP(delta_type::del_patch_, del_patch_text)
VORN_DELTA_DUMP(delta_type::proofread_, proofread_text)
VORN_DELTA_DUMP(delta_type::reset_proofread_0_, reset_text)
VORN_DELTA_DUMP(delta_type::reset_proofread_, reset_text)

#undef VORN_DELTA_DUMP

} // namespace vorn
