// One project's reconstruction on the server: nodes with positions and attribute words, links
// between pairs of nodes, key=value properties of nodes and free-text logs, rebuilt from the
// project's archive and advanced by every accepted commit.
//
// A commit's delta is first prepared: additions go into the tables at once and are remembered,
// removals and changes are only remembered. apply_modifications then makes the delta final, or
// discard_modifications restores the model exactly. Between deltas no record is pending.
//
// The model's mutex guards everything but the atomic commit count. A received commit holds it
// through a pending_commit from the moment its delta is decoded until the commit is stored and
// applied, or rolled back. A state snapshot holds it only to freeze the tables between deltas
// and, once it has copied them without the lock, to merge into them what the commits changed
// meanwhile (table_freeze). The server's commits go through groups instead: the commits of one
// group are each checked against the model with the group's earlier commits applied, stored in
// one archive transaction that is synced once, and counted only after that sync; the group
// holds the mutex from its first commit to its end. A model built without an archive (the
// visualiser's) replays commits with prepare_delta and apply_modifications and reads the change
// lists in between.
#pragma once

#include "gather/model-overlay.hh"
#include "gather/model-tables.hh"
#include "gather/spatinfo.hh"
#include "vorn/commit-history.hh"
#include "vorn/commit-info.hh"
#include "vorn/delta.hh"
#include "vorn/mem-file.hh"
#include "vorn/streambuf.hh"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vorn {

struct commit_stats;

namespace gather_PRIV {
struct applied_delta;
} // namespace gather_PRIV

class gather_model {
public:
    using node_rec = gather_PRIV::node_rec;
    using node_table = std::pmr::unordered_map<node_id, node_rec, gather_PRIV::node_hash>;
    using link_table = std::pmr::unordered_set<link_id, gather_PRIV::link_hash>;
    using prop_table = std::pmr::unordered_map<prop_id, std::string, gather_PRIV::prop_hash>;

    // Change codes of the lists below: +1 added, -1 removed, 0 changed.
    struct node_change {
        std::uint32_t id;
        node_attr attr;
        std::int32_t change;
    };
    struct link_change {
        std::uint32_t first;
        std::uint32_t second;
        std::int32_t change;
    };
    struct prop_change {
        std::uint32_t node;
        std::string key;
        std::string value;
        std::int32_t change;
    };

    class pending_commit;
    // (nid0, commit id, overlap) of an accepted commit, (0, 1, n) to retry after loading the
    // commits below n, (0, 0, count) for a refused delta.
    using outcome = std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>;

    // An empty model without an archive.
    gather_model();
    // The model of the archive at path, replayed commit by commit; a path that does not exist
    // becomes a new, empty archive. Throws std::runtime_error.
    explicit gather_model(std::string path);
    gather_model(const gather_model&) = delete;
    gather_model& operator=(const gather_model&) = delete;
    ~gather_model();

    // --- A received commit (the server's COMMIT job) ---

    // Decodes the delta of the pending commit and prepares it under the model's lock. Returns
    // whether it was accepted and the commit count at that moment. Throws std::runtime_error
    // for an undecodable delta (bytes after it included) or an unknown type; nothing is then
    // locked or prepared.
    std::pair<bool, std::uint32_t> prepare(pending_commit& commit);

    // Checks a prepared commit against the commits the client has not seen, stores it and makes
    // it final. (nid0, commit id, overlap) when accepted; (0, 1, n) when the client must first
    // load the commits below n. Throws std::runtime_error when the archive cannot store the
    // commit; the commit is then not applied, and the failure has been printed on stderr.
    std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>
    apply(pending_commit& commit, std::string committer, const commit_history& history);

    // --- Group commit (the server's commit queue, one thread at a time) ---

    // Prepares, checks and, when accepted, stores one received commit into the open group's
    // archive transaction and applies it; opens a group when none is open. The outcome is that
    // of prepare and apply, but an accepted commit is on disk, and counted, only once end_group
    // has synced it. Throws std::runtime_error as prepare and apply do; a commit that cannot be
    // stored dooms its group, and every later commit of that group fails the same way.
    outcome group_commit(std::uint16_t type, mem_file body, std::string committer,
                         const commit_history& history);
    // True while an outcome of the open group still waits for its end: the group has stored a
    // commit, or has failed.
    bool group_pending() const noexcept;
    // Runs f at the end of the open group (which group_pending says is waiting), with null once
    // every stored commit of the group is on disk, else with the group's failure.
    void on_group_end(std::function<void(const std::exception_ptr&)> f);
    // Ends the open group: commits its transaction (one sync) and counts its commits, or, when
    // the group failed, takes every one of its commits out of the model again, so that the model
    // holds what the archive holds. Then lets go of the mutex and runs the waiting functions.
    void end_group() noexcept;

    // --- Replay (loading, the visualiser) ---

    // Decodes a delta of the given type and prepares it. Locks lck after decoding when it has a
    // mutex. Throws std::runtime_error "invalid delta type" (0), "invalid delta type2" (any
    // other type outside the eight) and "failed to load delta".
    bool prepare_delta(std::uint16_t type, std::unique_lock<std::mutex>& lck, std::streambuf& in);

    // Replays one stored commit, up to apply_modifications. Throws std::runtime_error.
    void load_commit(const commit_info& info, std::streambuf& in);

    // --- Reading ---

    // The encoded state snapshot; lck is an unlocked lock on mutex(), held only to freeze the
    // tables and to merge into them again (table_freeze). One snapshot at a time: a second waits
    // for the first. Throws std::system_error for a held or empty lock, std::runtime_error
    // "failed to save delta".
    mem_file dump(std::unique_lock<std::mutex>& lck) const;
    class table_freeze;

    // A stream over stored commit id (its header, then its delta), or null.
    std::unique_ptr<Streambuf> commit_streambuf(std::uint64_t id) const;
    // A snapshot of the archive for reading a run of stored commits on one read transaction;
    // empty in a model without an archive. Short-lived: it keeps the archive's map in place.
    // Throws std::runtime_error.
    archive::snapshot commit_snapshot() const;
    // Makes stored commit id the snapshot's open file, from byte offset on; false when there
    // is no such commit. Throws std::runtime_error for a damaged record.
    static bool open_commit(archive::snapshot& snap, std::uint64_t id, std::uint64_t offset = 0);

    // Appends a record for every commit after the last of records and recounts the tallies.
    // Throws std::runtime_error for an unreadable commit.
    void collect_stats(std::vector<commit_stats>& records, std::int32_t& nn, std::int32_t& nnr,
                       std::int32_t& nt, std::int32_t& ntr, std::uint64_t& c) const;

    std::uint32_t num_commits() const noexcept { return _num_commits.load(); }
    std::mutex& mutex() const noexcept { return _mtx; }
    const std::string& path() const noexcept { return _path; }
    // The archive, shared; null in a model without one.
    std::shared_ptr<archive> get_archive() const { return _spatinfo.arch; }

    // The tables, read under the lock (or by the model's single user), never while a snapshot
    // holds them frozen.
    const node_table& nodes() const noexcept { return _nodes.direct(); }
    const link_table& links() const noexcept { return _links.direct(); }
    const prop_table& props() const noexcept { return _props.direct(); }
    const std::vector<std::string>& logs() const noexcept { return _logs.direct(); }
    std::uint32_t last_nid() const noexcept { return _last_nid; }
    const spatinfo& spatial() const noexcept { return _spatinfo; }

    // --- Primitive graph operations of a delta being prepared ---
    // Each reports a refused change by its result; the delta is then discarded as a whole.

    // Sizes the tables for about this many new entries; returns the delta's first node id.
    std::uint32_t begin_delta(std::uint64_t nodes, std::uint64_t links, std::uint64_t props);
    // The new node's id, 0 when refused.
    node_id add_node(const node_attr& attr);
    // Either order of the two ids; a link from a node to itself is refused.
    bool add_link(link_id key);
    bool add_prop(prop_id key, std::string value);
    // key ordered: first > second > 0.
    bool del_link(link_id key);
    bool del_node(node_id id);
    // Lowers the pending count of an existing node by v (1 or 0x10000), which the node has.
    std::uint32_t unref_node(node_id id, std::uint32_t v);
    // Enters the segment of node a (to itself) or from a to b; throws std::out_of_range for a
    // missing node.
    void touch(node_id a);
    void touch(node_id a, node_id b);

    // Makes the prepared delta final; returns the new last node id. With undo, records what
    // it changed, so that unapply can take the delta out again.
    std::uint32_t apply_modifications(gather_PRIV::applied_delta* undo = nullptr);
    // Takes the last applied delta out again (the deltas applied after it were taken out first).
    void unapply(const gather_PRIV::applied_delta& undo);
    // Rolls the prepared delta back.
    void discard_modifications();

    // The changes of the prepared delta (before apply_modifications), appended.
    void modified_nodes(std::vector<node_change>& out) const;
    void modified_links(std::vector<link_change>& out) const;
    void modified_props(std::vector<prop_change>& out) const;
    // Widens box (three minima, three maxima, fixed point) by the touched segments.
    void bounding_box(std::int32_t box[6]) const;

    // --- Pieces of a received commit ---

    // Writes the prepared commit to the archive. Throws std::runtime_error.
    void store_commit(pending_commit& commit, std::string committer);

private:
    struct step_access;
    friend struct step_access;

    struct group_state;

    void load(const std::string& path);
    // Decodes and prepares a received delta (locking lck after decoding when it has a mutex),
    // enters its geometry when accepted; returns the acceptance and the commit count.
    std::pair<bool, std::uint32_t> prepare_body(std::uint16_t type, const mem_file& body,
                                                std::unique_lock<std::mutex>& lck);
    // The check of the prepared commit, which is to be commit _next_commit: (0, 1, n) when the
    // client must retry, else the overlap in max.
    std::optional<outcome> check(const commit_history& history, std::uint64_t& max) const;
    // Writes the prepared commit as stored commit _next_commit into w (opened on its name).
    void write_commit(archive::writer& w, std::uint16_t type, const mem_file& body,
                      std::string committer) const;
    // A pending count of the node, made from its stored count when it has none yet.
    gather_PRIV::nref_mod* pending_ref(node_id id);
    bool add_ref(node_id id, std::uint32_t links, std::uint32_t props);

    std::string _path;
    mutable std::mutex _mtx;
    std::atomic<std::uint32_t> _num_commits{0};
    // The id of the next commit: the commits applied to the tables. Ahead of _num_commits only
    // while an open group holds commits that are not on disk yet.
    std::uint32_t _next_commit{0};
    std::uint32_t _last_nid{0};
    gather_PRIV::layered_table<node_table, true> _nodes{10000};
    gather_PRIV::layered_table<link_table, true> _links{10000};
    gather_PRIV::layered_table<prop_table, false> _props{1000};
    gather_PRIV::log_list _logs;
    std::size_t _num_logs{0};
    std::uint32_t _next_nid{1};
    gather_PRIV::map_table<node_id, gather_PRIV::node_mod, gather_PRIV::node_hash, true> _node_mods;
    gather_PRIV::map_table<link_id, gather_PRIV::link_mod, gather_PRIV::link_hash, true> _link_mods;
    gather_PRIV::map_table<prop_id, gather_PRIV::prop_mod, gather_PRIV::prop_hash, false>
        _prop_mods;
    gather_PRIV::map_table<node_id, gather_PRIV::nref_mod, gather_PRIV::node_hash, true> _nref_mods;
    spatinfo _spatinfo;
    // Set when a change was refused because a reference count would pass its limit.
    bool _limit_hit{false};
    // Set while a stored commit is replayed. Such a commit was accepted when it arrived; rules
    // made stricter since then are not held against it, so that its project still loads.
    bool _replaying_stored{false};
    // Set while the model replays its own archive (load): nothing rolls those commits back or
    // reads their change lists or segments, so additions go into the tables without records
    // and touches enter nothing.
    bool _loading_archive{false};
    // The open commit group, if any (touched only by the thread that runs the group).
    std::unique_ptr<group_state> _group;
    // Held by a table_freeze for its whole life: one snapshot at a time.
    mutable std::mutex _snapshot_mtx;
};

// The tables of a model held still for a snapshot, which copies them without the model's lock.
// Made under the lock, between deltas: from then until end() nothing writes the tables; the
// commits meanwhile go to overlays that every read of the model consults first, and end()
// merges the overlays into the tables under the lock again. The model's content is the same
// throughout (only the way it is kept changes), so a reader of a const model may freeze it. A
// second freeze of the model waits until the first has ended.
class gather_model::table_freeze {
public:
    // lck: an unlocked lock on the model's mutex; it is locked for the freeze and unlocked
    // again. Throws std::system_error for a held or empty lock.
    table_freeze(const gather_model& model, std::unique_lock<std::mutex>& lck);
    table_freeze(const table_freeze&) = delete;
    table_freeze& operator=(const table_freeze&) = delete;
    // Ends the freeze when end() did not; a merge that runs out of memory is left to the next
    // freeze.
    ~table_freeze();

    // The state at the freeze, unchanged until end().
    const node_table& nodes() const noexcept { return _model._nodes.held(); }
    const link_table& links() const noexcept { return _model._links.held(); }
    const prop_table& props() const noexcept { return _model._props.held(); }
    const std::vector<std::string>& logs() const noexcept { return _model._logs.held(); }
    std::uint32_t commit_num() const noexcept { return _commit_num; }

    // Merges what the commits changed meanwhile into the tables, in steps of a bounded size
    // under the lock, each followed by as long a time without it, so that commits go on between
    // them. Throws std::bad_alloc when memory runs out; the model then stays as whole as
    // before.
    void end();

private:
    // One step of the merge; true when it is complete. The lock is held.
    bool merge_step();
    // Merges every overlay there is; the lock is held.
    void merge();

    gather_model& _model;
    std::unique_lock<std::mutex>& _lck;
    std::unique_lock<std::mutex> _one;
    std::uint32_t _commit_num{};
    bool _ended{false};
};

// A received commit on its way through preparation and application. Destroying it while it
// still holds the model's lock rolls the prepared delta back.
class gather_model::pending_commit {
public:
    pending_commit(gather_model& model, std::uint16_t type, mem_file body)
        : _model(&model), _lck(model._mtx, std::defer_lock), _type(type), _body(std::move(body))
    {
    }
    pending_commit(const pending_commit&) = delete;
    pending_commit& operator=(const pending_commit&) = delete;
    ~pending_commit();

    gather_model* _model;
    std::unique_lock<std::mutex> _lck;
    std::uint16_t _type;
    mem_file _body;
};

} // namespace vorn
