// The SWC import: a file read into a working set of nodes, annotations and loops, cut into
// patches (a connected part grown from a seed inside the block of 3 × 3 × 3 cubes around it)
// that are committed one by one and joined to the nodes committed before.
#pragma once

#include "vorn/catalog.hh"
#include "vorn/delta.hh"
#include "vorn/mem-file.hh"
#include "vorn/node-attr.hh"
#include "vorn/swc-helper.hh"

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vorn::trace {

struct ImportNode {
    node_attr attr{};
    std::int64_t parent = -1;
    // The parent's entry (null for none), found once when the node is read.
    ImportNode* up = nullptr;
    // The 1-based index in the patch being built (state 1), or the repository id (state 2; 0
    // while the patch that holds the node is on its way to the server).
    std::uint32_t id2 = 0;
    // 0 not placed, 1 placed in the patch being built, 2 committed (or sent).
    std::uint32_t state = 0;
    // Sent, and its repository id not known yet (id2 holds the expected one, or 0).
    bool in_flight = false;
    // Set by SwcImport::locate_slice: the voxel coordinates in the high-definition channel,
    // truncated toward zero as the walk's block test takes them, and the place in the walk's order
    // (the walk meets higher values first).
    std::array<std::int64_t, 3> voxel{};
    std::int64_t order = 0;
};

struct ImportTodo {
    ImportNode* node;
    std::int64_t id;
};

// The nodes by SWC id: the reader's numbers of the ids (the order of the node lines) and the
// nodes in that order, in one array.
struct ImportNodes {
    swc_ids ids;
    std::vector<ImportNode> list;

    // Throws std::out_of_range for an id that is not one of the nodes.
    ImportNode& at(std::int64_t id) { return list.at(number(id)); }
    const ImportNode& at(std::int64_t id) const { return list.at(number(id)); }
    std::size_t size() const { return list.size(); }

private:
    std::size_t number(std::int64_t id) const
    {
        const std::uint32_t k = ids.find(id);
        return k == swc_ids::none ? list.size() : k;
    }
};

struct SwcImport {
    ImportNodes nodes;
    std::unordered_multimap<std::int64_t, std::string> annots;
    std::unordered_multimap<std::int64_t, std::int64_t> loops;
    // The nodes in file order (reversed before the first seed is taken, so that seeds come off
    // the back). An entry whose node a walk has placed stays until it comes off as a seed, and
    // is skipped then.
    std::vector<ImportTodo> todo;
    // The nodes not placed yet.
    std::size_t unplaced = 0;

    // Reads the file (gzip when its extension is exactly ".gz"). Throws std::runtime_error
    // "Failed to read swc file." for a read error or a malformed line. The tables are sized
    // for about nodes_hint nodes up front. first_node, when given, is called once, right after
    // the first node line is taken.
    void read(std::istream& in, std::size_t nodes_hint = 0,
              const std::function<void()>& first_node = {});
    // Sets the proofread bit of every node and gives each tip without a "state" annotation
    // "state=end". Called before the first seed is taken, while todo lists every node.
    void finish_marks();
    // Whether the node's parent and loop partners are all committed.
    bool ready(std::int64_t id) const;
    // Takes the next seed off todo: the last entry not placed yet whose parent and loop
    // partners are committed; the ones that are not ready go to the front. False when todo is
    // empty. Throws vorn::reported_error when no entry left can ever start.
    bool next_seed(std::int64_t& id);

    struct cube_hash {
        std::size_t operator()(const std::array<std::int64_t, 3>& c) const noexcept;
    };
    using cube_lists =
        std::unordered_map<std::array<std::int64_t, 3>, std::vector<ImportTodo>, cube_hash>;
    // Gives every node its voxel coordinates in the channel and its place in the walks' order,
    // and files the entries by the cube that holds them, in slices, before todo is reversed and
    // the first seed is taken: each slice does the nodes of todo[from, to), giving them the order
    // that reversing todo gives them, and files their entries into lists of its own. Slices that
    // do not overlap may be done at once; file_slices then joins their lists, which every walk
    // needs.
    void locate_slice(const cube_info& hd, std::size_t from, std::size_t to, cube_lists& into);
    void file_slices(std::vector<cube_lists>& slices);
    // The entries by cube (voxel coordinates divided by the cube size, rounded down). A walk
    // looks only at the cubes of its block, and drops the entries of placed nodes it meets.
    cube_lists cubes;
    bool located = false;
    std::int64_t lowest_order = 0;
};

// The block offset (voxels, signed) of the block whose middle cube holds the position.
using import_offset = std::array<std::int64_t, 3>;
import_offset import_block(const cube_info& hd, const std::array<double, 3>& pos);

struct ImportJob {
    explicit ImportJob(SwcImport& s) : set(&s) {}

    SwcImport* set;
    vorn::delta<delta_type::add_patch_> delta;
    std::uint32_t count = 0; // node entries, placeholders included
    std::vector<ImportNode*> placed;

    // Grows the patch from the nodes not placed yet, in the order of todo from its back.
    void collect(const cube_info& hd, const import_offset& offset,
                 const std::array<double, 3>& seed);

    // Appends a node entry with its annotations, a placeholder and link for a committed parent,
    // and one per loop partner.
    void place(std::int64_t id, ImportNode& n, std::uint32_t parent_index, bool linked_parent);

    // The next patch can be cut while this one travels to the server: its placed nodes count as
    // committed from now on, with their repository ids still to come. expected_nid0 is the first
    // new node id the commit is expected to get (0: not known); the ids it implies stand in for
    // the real ones until number_from.
    void sent(node_id expected_nid0 = 0);
    // Gives the placed nodes their repository ids, from the first new node id of the commit on.
    void number_from(node_id nid0);
    // Fills in the links to nodes whose ids were still to come when the patch was cut; every
    // such node must have its id by now.
    void resolve_links();

    // Links (their place in delta.links) to nodes of a patch that was on its way.
    std::vector<std::pair<std::size_t, const ImportNode*>> unresolved;

    // The patch in canonical form and encoded, made on a copy while the patch before travels,
    // with the ids that patch was expected to get: when it gets them, this is the encoding that
    // resolving the links and encoding would give (see adopt_ahead). Nothing when some id was
    // not known, or the copy could not be brought into canonical form.
    void encode_ahead();
    // Takes the encoding made ahead (the delta becomes its canonical copy) when there is one and
    // every link to the patch before now holds the id it got; false otherwise (the delta is then
    // as it was).
    bool adopt_ahead(mem_file& payload);
    std::optional<vorn::delta<delta_type::add_patch_>> ahead;
    mem_file ahead_payload;
};

// Places the seed as node 1 with its attachments; returns its position.
std::array<double, 3> seed_patch(ImportJob& job, std::int64_t id);

} // namespace vorn::trace
