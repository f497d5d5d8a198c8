// Writing repository archives with chosen commit headers (authors and times), bypassing the
// server's commit path, and random histories to fill them with.
#pragma once

#include "vorn-test/model-fixture.hh"
#include "vorn/archive.hh"
#include "vorn/utility.hh"

#include <algorithm>
#include <ctime>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vorn::test {

// The entry is named after the commit id and holds the saved header followed directly by the
// encoded delta. ASSERT_TRUE needs a function returning void, and a failure leaves only this
// function, so the caller goes on.
inline void put_entry(archive& a, std::uint32_t i, const commit_info& info,
                      const std::string& delta_bytes)
{
    char name[32];
    auto w = a.get_writer(to_string_lex(name, i));
    ASSERT_TRUE(w);
    std::stringbuf sb;
    ASSERT_TRUE(info.save(sb));
    std::string bytes = sb.str() + delta_bytes;
    w.write(bytes.data(), bytes.size());
    ASSERT_TRUE(w.flush());
}

// Appends commits with consecutive ids and the node ids they would get.
class archive_builder {
public:
    explicit archive_builder(const std::string& path)
        : _a(std::make_unique<archive>(path.c_str(), false))
    {
    }

    template <delta_type T>
    archive_builder& add(const std::string& who, std::uint64_t time, const delta<T>& d)
    {
        // The header takes both counters as they stand before this commit. If the first delta
        // brings 3 new nodes, it is stored with id 0 and node id 1, and the next one with id 1 and
        // node id 4. Not to be called after close(), which leaves no archive to write to.
        put_entry(*_a, _id, commit_info{_id, who, time, _next, T}, encode(d));
        ++_id;
        _next += new_node_count(d);
        return *this;
    }
    // Closes the archive, so that a model can open it.
    void close() { _a.reset(); }
    node_id next_nid() const { return _next; }

private:
    std::unique_ptr<archive> _a;
    std::uint32_t _id = 0;
    node_id _next = 1;
};

// Random deltas drawn from the model's current graph; many are valid, some are not.
class delta_source {
public:
    explicit delta_source(unsigned seed) : _rng(seed) {}

    // Calls f with one random delta.
    template <typename F>
    void next(const gather_model& m, F&& f)
    {
        std::vector<node_id> ids;
        for (const auto& [id, rec] : m.nodes())
            ids.push_back(id);
        // Sorted so that a draw depends on the seed and the ids present, not on the order in which
        // the model lists its nodes.
        std::sort(ids.begin(), ids.end());
        // An empty graph gives 1, an id that it does not hold.
        auto any = [&]() -> node_id { return ids.empty() ? 1 : ids[_rng() % ids.size()]; };
        auto pos = [&] { return at(_rng() % 200, _rng() % 200, _rng() % 20, _rng() % 0x20000); };
        // Cases 0 and 1 share a body, so added edges come up in 2 of 9 draws and each other kind
        // in 1 of 9.
        switch (_rng() % 9) {
        case 0:
        case 1: {
            // Two to five nodes. When an end is linked to an existing node, its own attributes are
            // cleared below.
            std::vector<node_attr> nodes(2 + _rng() % 4);
            for (auto& n : nodes)
                n = pos();
            link_id l{}, r{};
            if (_rng() % 2) {
                l = {any(), 0};
                nodes.front() = {};
            }
            if (_rng() % 3 == 0) {
                r = {any(), 0};
                nodes.back() = {};
            }
            return f(delta<delta_type::add_edge_>{l, r, nodes});
        }
        case 2: {
            // Only k0 to k3 occur, so that the same key soon turns up again.
            std::string key = "k" + std::to_string(_rng() % 4);
            if (_rng() % 2)
                return f(delta<delta_type::add_prop_>{
                    {any(), 0}, {}, key + "=" + std::to_string(_rng())});
            return f(delta<delta_type::add_prop_>{{}, pos(), key});
        }
        case 3: {
            // Without properties there is nothing to change, and the modulo below would divide by
            // zero; an empty proofread delta takes its place.
            if (m.props().empty())
                return f(delta<delta_type::proofread_>{{}});
            auto it = m.props().begin();
            std::advance(it, _rng() % m.props().size());
            return f(delta<delta_type::chg_prop_>{it->first.node, it->first.key + "=c"});
        }
        case 4: {
            delta<delta_type::add_patch_> d;
            const std::size_t n = 1 + _rng() % 5;
            // The second field is 0 or the number of an earlier node, counted from 1: node 3 draws
            // 0, 1 or 2, and node 1 always has 0.
            for (std::size_t j = 1; j <= n; ++j)
                d.nodes.push_back({pos(), static_cast<std::uint32_t>(j > 1 ? _rng() % j : 0)});
            if (_rng() % 2) {
                d.links.push_back({1, {any(), 0}});
                d.nodes[0].attr = {};
            }
            // This node number counts within the patch, from 1 to n, and is not an id of the
            // model.
            if (_rng() % 2)
                d.props.push_back({static_cast<node_id>(1 + _rng() % n), "p=1"});
            if (_rng() % 3 == 0)
                d.props.push_back({log_line_node, "log " + std::to_string(_rng())});
            return f(d);
        }
        case 5: {
            // A lone node, or a walk along existing links.
            delta<delta_type::del_patch_> d;
            node_id a = any();
            d.nodes.push_back(a);
            // Up to three steps, each taken with a chance of one half; the walk may turn back to a
            // node it came from.
            for (int k = 0; k < 3 && _rng() % 2; ++k) {
                std::vector<node_id> nb;
                for (const auto& l : m.links()) {
                    if (l.first == a)
                        nb.push_back(l.second);
                    else if (l.second == a)
                        nb.push_back(l.first);
                }
                if (nb.empty())
                    break;
                std::sort(nb.begin(), nb.end());
                a = nb[_rng() % nb.size()];
                d.nodes.push_back(a);
            }
            // Repeats the last node, so a lone node a becomes the list a, a.
            if (_rng() % 2)
                d.nodes.push_back(a);
            return f(d);
        }
        case 6: {
            // The set drops repeated draws, so the delta holds one to four ids in rising order.
            std::set<node_id> pick;
            for (int k = 0; k < 4; ++k)
                pick.insert(any());
            return f(delta<delta_type::proofread_>{{pick.begin(), pick.end()}});
        }
        case 7: {
            // Roughly a third of the proofread nodes; the list may be empty.
            std::vector<node_id> marked;
            for (node_id id : ids)
                if (m.nodes().at(id).attr.misc.proofread() && _rng() % 3 == 0)
                    marked.push_back(id);
            return f(delta<delta_type::reset_proofread_>{group_node_list(marked), {}});
        }
        default: {
            std::vector<node_id> marked;
            for (node_id id : ids)
                if (m.nodes().at(id).attr.misc.proofread() && _rng() % 2 == 0)
                    marked.push_back(id);
            return f(delta<delta_type::reset_proofread_0_>{marked, {}});
        }
        }
    }

private:
    std::mt19937 _rng;
};

// A local time as a commit timestamp (milliseconds).
inline std::uint64_t local_ms(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so 2024 and March become 124 and 2.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    // The seconds are widened before they are multiplied. The result depends on the zone in force,
    // so a time_zone object has to be set up first where the zone matters.
    return static_cast<std::uint64_t>(std::mktime(&tm)) * 1000 + static_cast<std::uint64_t>(ms);
}

// Sets the process's time zone for the local-time conversions of a test.
class time_zone {
public:
    explicit time_zone(const char* tz)
    {
        const char* old = std::getenv("TZ");
        // Tells an unset TZ from an empty one, so that the destructor can remove the variable
        // instead of setting it to nothing.
        _had = old != nullptr;
        if (old)
            _old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // The setting holds for the whole process, so nested objects must go in reverse order, as
    // locals do. tzset makes the C library take up the restored value.
    ~time_zone()
    {
        if (_had)
            ::setenv("TZ", _old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool _had;
    std::string _old;
};

} // namespace vorn::test
