// Preparation of the eight delta types: every rule of a type is checked against the current
// graph while its changes are entered into the model, and the first broken rule refuses the
// delta. New nodes are numbered in the order the steps create them, which clients follow too.
#include "gather/model.hh"
#include "gather/node-run-reader.hh"
#include "vorn/delta.hh"
#include "vorn/detail/model-props.hh"
#include "vorn/error.hh"
#include "vorn/print.hh"

#include <string_view>

namespace vorn {

using namespace gather_PRIV;
using model_PRIV::compare_prop_keys;

namespace {

// Checks a delta against the graph and enters its changes as pending modifications of the model.
// Control runs from prepare_body, for a received commit, or load_commit, for a stored one, through
// prepare_delta, which decodes the payload and calls the run overload of its type. Each overload
// calls begin_delta before it enters a change and returns false at the first broken rule, without
// undoing what it has entered by then. The received path takes the caller's lock between decoding
// and checking; the stored path works without a lock and sets _replaying_stored, which relaxes one
// rule.
constexpr std::uint32_t new_misc_limit = 0x1FFFF;

// An entry that stands for an existing node must pass this test, since its attributes would
// otherwise be dropped unnoticed.
bool zero_attr(const node_attr& a)
{
    return a == node_attr{};
}

// Splits "key=value" at the first '='; a text without one is all key.
std::pair<std::string, std::string> split_prop(const std::string& text)
{
    // Only the first '=' counts: "a=b=c" gives the key "a" and the value "b=c".
    const auto eq = text.find('=');
    if (eq == std::string::npos)
        return {text, std::string{}};
    return {text.substr(0, eq), text.substr(eq + 1)};
}

bool refuse(const char* why)
{
    print(why);
    return false;
}

// Puts the larger id first, so that a link has one key whichever end is named first: 3, 8 and 8, 3
// both give {8, 3}.
link_id ordered(node_id a, node_id b)
{
    return a > b ? link_id{a, b} : link_id{b, a};
}

} // namespace

// Being nested in gather_model, it can reach the model's private members; the overloads of run are
// told apart by the delta type alone.
struct gather_model::step_access {
    static bool has_node(gather_model& m, node_id id) { return m._nodes.contains(id); }
    // Whether a received delta names, as an existing node, one that it creates itself.
    static bool names_own_node(const gather_model& m, node_id id, node_id first_new)
    {
        // During a replay of stored commits such an id is not refused here, and has_node alone
        // decides.
        return id >= first_new && !m._replaying_stored;
    }

    static bool run(gather_model& m, const delta<delta_type::add_edge_>& d)
    {
        const std::size_t n = d.nodes.size();
        if (n < 2)
            return false;
        const auto [a, b] = d.left;
        const auto [c, e] = d.right;
        // An end is {0, 0} for a new node or {id, 0} for an existing one. This test refuses {0, 7}
        // and {7, 7}; a pair such as {7, 3} passes it and is refused below by the test for a zero
        // second id.
        if (a < b || (a == b && a != 0) || c < e || (c == e && c != 0))
            return false;
        // An existing end must predate this delta: a client never knows the ids of the nodes
        // its own commit creates, so it cannot name them (and could not replay such a chain).
        const node_id first_new = m.begin_delta(n, n + 3, 0);
        node_id prev;
        if (a == 0) {
            // The attribute word of a new node may use the low 17 bits only; a larger value
            // refuses the delta.
            if (d.nodes.front().misc.word() > new_misc_limit)
                return false;
            prev = m.add_node(d.nodes.front());
            if (!prev)
                return false;
        } else {
            // The left end needs no names_own_node test, because this delta has not added a node
            // yet when has_node looks.
            if (b != 0 || !zero_attr(d.nodes.front()) || !has_node(m, a))
                return false;
            prev = a;
        }
        // The inner entries are always new nodes, each linked to the one before. With four
        // entries, left end 7, a new right end and 20 as the first new id, this loop adds 20 and
        // 21 with links {20, 7} and {21, 20}; the code after it adds 22 and {22, 21}.
        for (std::size_t i = 1; i + 1 < n; ++i) {
            if (d.nodes[i].misc.word() > new_misc_limit)
                return false;
            const node_id id = m.add_node(d.nodes[i]);
            if (!id || !m.add_link(ordered(prev, id)))
                return false;
            m.touch(id, prev);
            prev = id;
        }
        node_id end;
        if (c != 0) {
            // By now the inner nodes have been added, so the right end must also be checked
            // against the ids of this delta.
            if (e != 0 || !zero_attr(d.nodes.back()) || names_own_node(m, c, first_new) ||
                !has_node(m, c))
                return false;
            end = c;
        } else {
            if (d.nodes.back().misc.word() > new_misc_limit)
                return false;
            end = m.add_node(d.nodes.back());
            if (!end)
                return false;
        }
        if (!m.add_link(ordered(prev, end)))
            return false;
        m.touch(end, prev);
        return true;
    }

    static bool run(gather_model& m, const delta<delta_type::add_prop_>& d)
    {
        const auto [a, b] = d.link;
        if (a < b || (a == b && a != 0))
            return false;
        m.begin_delta(1, 2, 1);
        node_id node;
        if (a == 0) {
            if (d.node.misc.word() > new_misc_limit)
                return false;
            node = m.add_node(d.node);
            if (!node)
                return false;
        } else {
            if (b != 0 || !zero_attr(d.node) || !has_node(m, a))
                return false;
            node = a;
        }
        m.touch(node);
        auto [key, value] = split_prop(d.prop);
        // A text such as "=x" has no key and is refused, though a new node may already have been
        // entered.
        if (key.empty())
            return false;
        return m.add_prop(prop_id{node, std::move(key)}, std::move(value));
    }

    static bool run(gather_model& m, const delta<delta_type::chg_prop_>& d)
    {
        if (d.node == 0)
            return false;
        m.begin_delta(0, 0, 0);
        if (!has_node(m, d.node))
            return false;
        m.touch(d.node);
        auto [key, value] = split_prop(d.prop);
        if (key.empty())
            return false;
        prop_id pk{d.node, std::move(key)};
        prop_entry_t* pit = m._props.find(pk);
        if (!pit)
            return false;
        // The live entry keeps its old value here; the new one waits in the modification beside a
        // pointer to that entry. A key that already has a pending modification is refused, so one
        // change cannot silently replace another.
        auto [mit, fresh] = m._prop_mods->try_emplace(std::move(pk));
        if (!fresh)
            return false;
        mit->second.kind = mod_changed;
        mit->second.entry = pit;
        mit->second.value = std::move(value);
        return true;
    }

    static bool run(gather_model& m, const delta<delta_type::add_patch_>& d)
    {
        const std::size_t n = d.nodes.size();
        if (n == 0)
            return refuse("no nodes");
        const std::size_t nl = d.links.size();
        // The n == 0 case has returned above, so n + 2 * nl - 1 cannot wrap below zero.
        const node_id first_new = m.begin_delta(n, n + 2 * nl - 1, d.props.size());
        // Maps the 1-based positions of the node list to graph ids; slot 0 stays unused because
        // parent 0 means no parent. With parents 0, 1, 1, a link of position 1 to node 7 and 20 as
        // the first new id, positions 1 to 3 become 7, 20 and 21, with links {20, 7} and {21, 7}.
        std::vector<node_id> ids(n + 1);
        std::size_t cursor = 0;
        for (std::size_t j = 1; j <= n; ++j) {
            const auto& pn = d.nodes[j - 1];
            // A parent must come earlier in the list, so that its slot in ids is filled when the
            // child is linked to it.
            if (pn.parent >= j)
                return refuse("wrong par order");
            node_id id;
            // The links are consumed in step with the nodes, so their indexes must rise strictly
            // from 1. With indexes 2, 2 the second one is still waiting at j = 3 and is refused
            // here.
            if (cursor < nl && d.links[cursor].index < j)
                return refuse("wrong link order");
            if (cursor < nl && d.links[cursor].index == j) {
                const auto [a, b] = d.links[cursor].place;
                if (a == 0)
                    return refuse("no link");
                if (a <= b)
                    return refuse("invalid link");
                if (b != 0)
                    return refuse("no impl");
                // The existing node keeps its own position and attributes, so the entry may not
                // carry others.
                if (pn.attr.ipos[0] != 0 || pn.attr.ipos[1] != 0 || pn.attr.ipos[2] != 0)
                    return refuse("unused pos");
                if (names_own_node(m, a, first_new) || !has_node(m, a))
                    return refuse("invalid node");
                if (pn.attr.misc.word() != 0)
                    return refuse("unused attr");
                id = a;
                ++cursor;
            } else {
                if (pn.attr.misc.word() > new_misc_limit)
                    return refuse("unused attr");
                id = m.add_node(pn.attr);
                if (!id)
                    return refuse("failed to add node");
            }
            if (pn.parent != 0) {
                const node_id par = ids[pn.parent];
                const link_id key = ordered(par, id);
                // Only a reached limit refuses the delta. When add_link fails for another reason,
                // the link is reported and the patch goes on.
                if (!m.add_link(key)) {
                    if (m._limit_hit)
                        return refuse("too many links");
                    print("add link2: @", key.first, " @", key.second);
                }
                m.touch(par, id);
            }
            ids[j] = id;
        }
        // Links left over have an index past n, or repeat the last position.
        if (cursor < nl)
            return refuse("unused links");

        std::size_t i = 0;
        // The list holds properties first and log lines after them. A property's node is a
        // position from 1 to n, not a graph id, and is translated through ids.
        for (; i < d.props.size() && d.props[i].node != log_line_node; ++i) {
            const auto& p = d.props[i];
            if (p.node == 0 || p.node > n)
                return refuse("wrong id");
            if (i > 0) {
                const auto& q = d.props[i - 1];
                if (p.node < q.node)
                    return refuse("wrong prop order");
                // Within one node the keys must rise strictly, which also refuses a key given
                // twice.
                if (p.node == q.node && compare_prop_keys(q.text, p.text) >= 0)
                    return refuse("wrong prop order 2");
            }
            if (!model_PRIV::valid_prop_text(p.text))
                return refuse("invalid prop");
            auto [key, value] = split_prop(p.text);
            if (!m.add_prop(prop_id{ids[p.node], std::move(key)}, std::move(value)))
                return refuse(m._limit_hit ? "too many props" : "failed to add prop");
        }
        for (; i < d.props.size(); ++i) {
            const auto& p = d.props[i];
            // Once the log lines have begun, a property may not follow.
            if (p.node != log_line_node)
                return refuse("invalid placeholder id");
            if (!model_PRIV::valid_prop_text(p.text))
                return refuse("invalid log");
            m._logs.push_back(p.text);
        }
        return true;
    }

    // The removed properties of del_patch_ and reset_proofread_; `texts` selects the debug
    // lines of the latter.
    static bool remove_props(gather_model& m, const std::vector<prop_entry>& props, bool texts)
    {
        // For del_patch_ a refusal stays silent; for reset_proofread_ the reason is printed.
        auto no = [texts](const char* why) { return texts ? refuse(why) : false; };
        for (std::size_t i = 0; i < props.size(); ++i) {
            const auto& p = props[i];
            if (i > 0) {
                const auto& q = props[i - 1];
                // Here node is a graph id, unlike in add_patch_, but the order is the same: rising
                // nodes and, within a node, strictly rising keys.
                if (p.node < q.node)
                    return no("wrong order");
                if (p.node == q.node && compare_prop_keys(q.text, p.text) >= 0)
                    return no("wrong order 2");
            }
            if (p.node == 0)
                return no("zero id");
            if (!model_PRIV::valid_prop_text(p.text))
                return no("invalid keyval");
            // The whole text serves as the key; it is not split at '='.
            prop_id pk{p.node, p.text};
            prop_entry_t* pit = m._props.find(pk);
            if (!pit)
                return no("failed to del prop");
            auto [mit, fresh] = m._prop_mods->try_emplace(std::move(pk));
            if (!fresh)
                return no("failed to del prop");
            mit->second.kind = mod_removed;
            mit->second.entry = pit;
            // The removed property gives up the reference it held on its node.
            m.unref_node(p.node, prop_ref);
            m.touch(p.node);
        }
        return true;
    }

    static bool run(gather_model& m, const delta<delta_type::del_patch_>& d)
    {
        m.begin_delta(0, 0, 0);
        if (!remove_props(m, d.props, false))
            return false;
        // Paths: f [f] g ... p [p | 0]; see the format document of the deltas.
        enum { between, first, inside } st = between;
        // f is the first node of the current path and p the last one reached. An inner node is
        // always deleted, an end only when its id is repeated. For 5 5 6 7 0 8, links {6, 5} and
        // {7, 6} and nodes 5 and 6 go, 7 stays, and 8 is a path of one node, which is deleted.
        node_id f = 0, p = 0;
        bool marked = false;
        bool ended_by_zero = false;
        auto drop = [&m](node_id id) {
            if (!m.del_node(id))
                return false;
            m.touch(id);
            return true;
        };
        for (const node_id id : d.nodes) {
            switch (st) {
            case between:
                if (id == 0)
                    return false;
                f = id;
                marked = false;
                st = first;
                break;
            case first:
                if (id == 0) {
                    // A path of a single id deletes that node, so writing the id twice before the
                    // 0 is refused as a second way to say the same.
                    if (marked || !drop(f))
                        return false;
                    st = between;
                    ended_by_zero = true;
                } else if (id == f) {
                    if (marked)
                        return false;
                    marked = true;
                } else {
                    // The first link is known only now, so the deletion of a repeated f has waited
                    // until this point.
                    if (!m.del_link(ordered(f, id)))
                        return false;
                    m.touch(id, f);
                    if (marked && !m.del_node(f))
                        return false;
                    p = id;
                    st = inside;
                }
                break;
            case inside:
                if (id == 0) {
                    st = between;
                    ended_by_zero = true;
                } else if (id == p) {
                    if (!drop(p))
                        return false;
                    // The repeated id itself closes the path. A 0 after it would meet the between
                    // state and be refused.
                    st = between;
                    ended_by_zero = false;
                } else {
                    if (!m.del_link(ordered(p, id)))
                        return false;
                    m.touch(id, p);
                    if (!m.del_node(p))
                        return false;
                    p = id;
                }
                break;
            }
        }
        switch (st) {
        case between:
            // A 0 separates paths and may not end the list. An empty list passes, so a delta can
            // remove properties alone.
            return !ended_by_zero;
        case first:
            // A lone id at the end of the list is deleted just as one before a 0 is.
            return !marked && drop(f);
        case inside:
            return true;
        }
        return false;
    }

    static bool run(gather_model& m, const delta<delta_type::proofread_>& d)
    {
        m.begin_delta(0, 0, 0);
        for (const node_id id : d.nodes) {
            if (id == 0)
                return false;
            node_entry* nit = m._nodes.find(id);
            if (!nit || nit->second.attr.misc.proofread())
                return false;
            // The flag is set on a copy, so the live node still reads as not proofread when its id
            // comes a second time; only the failed insertion catches the repeat.
            auto [mit, fresh] = m._node_mods->try_emplace(id);
            if (!fresh)
                return false;
            mit->second.kind = mod_changed;
            mit->second.entry = nit;
            mit->second.value = nit->second.attr;
            mit->second.value.misc.set_proofread(true);
            m.touch(id);
        }
        return true;
    }

    static bool run(gather_model& m, const delta<delta_type::reset_proofread_>& d)
    {
        m.begin_delta(0, 0, 0);
        if (!remove_props(m, d.props, true))
            return false;
        node_run_reader rd(d.nodes);
        node_id id;
        while (rd.next(id)) {
            if (id == 0)
                return refuse("zero id");
            node_entry* nit = m._nodes.find(id);
            if (!nit)
                return refuse("no such node");
            // Each listed node must really change: one that is not proofread refuses the whole
            // delta.
            if (!nit->second.attr.misc.proofread())
                return refuse("noop");
            auto [mit, fresh] = m._node_mods->try_emplace(id);
            if (!fresh)
                return refuse("failed to change node");
            mit->second.kind = mod_changed;
            mit->second.entry = nit;
            mit->second.value = nit->second.attr;
            mit->second.value.misc.set_proofread(false);
            m.touch(id);
        }
        // The loop ends for a malformed list as well as for a complete one, so the difference must
        // be asked for here, after the earlier ids have been entered.
        if (rd.bad())
            return refuse("bad node list");
        return true;
    }

    static bool run(gather_model& m, const delta<delta_type::reset_proofread_0_>& d)
    {
        // The older form is converted first and so obeys the very same rules.
        return run(m, upgrade(d));
    }
};

bool gather_model::prepare_delta(std::uint16_t type, std::unique_lock<std::mutex>& lck,
                                 std::streambuf& in)
{
    auto run = [&](const auto& d) {
        // Runs once the delta is decoded, so that the mutex is not held while the payload is
        // parsed. The lock must arrive unlocked and is still held on return; one without a mutex,
        // as load_commit passes, is left alone.
        if (lck.mutex())
            lck.lock();
        return step_access::run(*this, d);
    };
    return with_delta(static_cast<delta_type>(type), in, "failed to load delta", run);
}

std::pair<bool, std::uint32_t> gather_model::prepare(pending_commit& commit)
{
    return prepare_body(commit._type, commit._body, commit._lck);
}

std::pair<bool, std::uint32_t> gather_model::prepare_body(std::uint16_t type, const mem_file& body,
                                                          std::unique_lock<std::mutex>& lck)
{
    // The commit path's trace lines are built only when the trace is on: building them costs
    // a good part of a small commit's own work.
    if (print_enabled())
        print("b4 prepare");
    auto sb = make_streambuf(mem_file(body));
    const bool ok = prepare_delta(type, lck, *sb);
    // A received payload is one delta and nothing else: what it prepared is dropped again.
    // Stored commits are replayed without this check, as they always were.
    if (sb->sgetc() != std::streambuf::traits_type::eof()) {
        discard_modifications();
        if (lck.owns_lock())
            lck.unlock();
        throw_runtime_error("failed to load delta");
    }
    if (ok)
        _spatinfo.put(_next_commit);
    // A refusal also returns here, with the lock still held if there is one, so the caller has to
    // release it.
    return {ok, _next_commit};
}

void gather_model::load_commit(const commit_info& info, std::streambuf& in)
{
    const std::uint32_t e = _last_nid + 1;
    // Node ids may skip forward but never back. With _last_nid 9, an nid0 of 12 moves it to 11 so
    // that numbering goes on at 12, while an nid0 of 8 would reuse ids and throws.
    if (info.nid0 < e)
        throw_runtime_error("commit file wrong nid0: ", info.nid0, ":", e);
    if (info.nid0 > e) {
        print("commit file wrong nid0: ", info.nid0, "<-", e);
        _last_nid = info.nid0 - 1;
    }
    std::unique_lock<std::mutex> none;
    struct replay_flag {
        bool& flag;
        explicit replay_flag(bool& f) : flag(f) { flag = true; }
        // The destructor clears the flag on a throw too, so later received deltas meet the full
        // rules again.
        ~replay_flag() { flag = false; }
    } replaying(_replaying_stored);
    if (!prepare_delta(static_cast<std::uint16_t>(info.type), none, in))
        throw_runtime_error("failed to prepare");
}

} // namespace vorn
