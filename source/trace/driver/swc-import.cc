#include "driver/swc-import.hh"

#include "driver/tracer.hh"
#include "vorn/assert.hh"
#include "vorn/cli.hh"
#include "vorn/future.hh"
#include "vorn/page-hints.hh"
#include "vorn/print.hh"
#include "vorn/streambuf.hh"
#include "vorn/swc-helper.hh"

#include <algorithm>
#include <boost/context/continuation.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <istream>
#include <stdexcept>

namespace vorn::trace {

namespace {

std::array<double, 3> position_of(const node_attr& a)
{
    return {node_attr::ipos_to_double(a.ipos[0]), node_attr::ipos_to_double(a.ipos[1]),
            node_attr::ipos_to_double(a.ipos[2])};
}

std::array<double, 3> to_voxels(const cube_info& hd, const std::array<double, 3>& pos)
{
    const auto& x = hd.xform;
    const double d[3] = {pos[0] - x.origin[0], pos[1] - x.origin[1], pos[2] - x.origin[2]};
    std::array<double, 3> v{};
    for (int a = 0; a < 3; ++a)
        for (int j = 0; j < 3; ++j)
            v[a] += x.direction_inv[3 * j + a] * d[j];
    return v;
}

// A double as a signed 64-bit value, saturating (NaN gives the smallest value).
std::int64_t saturate(double v)
{
    if (!(v >= -9.2e18))
        return INT64_MIN;
    if (v >= 9.2e18)
        return INT64_MAX;
    return static_cast<std::int64_t>(v);
}

bool is_state_key(const std::string& text)
{
    return text == "state" || text.rfind("state=", 0) == 0;
}

} // namespace

void SwcImport::read(std::istream& in, std::size_t nodes_hint,
                     const std::function<void()>& first_node)
{
    swc_input reader(in);
    reader._ids.reserve(nodes_hint);
    std::vector<ImportNode>& list = nodes.list;
    list.reserve(nodes_hint);
    todo.reserve(nodes_hint);
    while (reader.read()) {
        switch (reader._tag) {
        case swc_input::tag_node: {
            const swc_node& s = reader._node;
            // The reader numbers the ids in the order of the node lines: this node's number is
            // its place in the list.
            if (reader._ids.find(s.id) != list.size())
                throw std::logic_error("SWC node read twice");
            ImportNode& n = list.emplace_back();
            for (int i = 0; i < 3; ++i)
                n.attr.ipos[i] = node_attr::double_to_ipos(s.pos[i]);
            const auto type = static_cast<std::uint32_t>(s.type);
            n.attr.misc =
                misc_attr((reader._misc & 0xFFFF0000u) | misc_attr::double_to_radius(s.radius) |
                          std::min<std::uint32_t>(type, 31));
            n.parent = s.par_id;
            // The node's entry is filled in once the list has stopped growing.
            todo.push_back({nullptr, s.id});
            if (++unplaced == 1) {
                if (first_node)
                    first_node();
                // Both are filled from the front: their fresh pages faulted in together (in huge
                // pages where the system gives them) rather than one by one amid the parsing,
                // once whoever waits for the first node has been told.
                prepare_fill(list.data(), list.capacity() * sizeof(ImportNode));
                prepare_fill(todo.data(), todo.capacity() * sizeof(ImportTodo));
            }
            break;
        }
        case swc_input::tag_misc:
            list.at(reader._ids.find(reader._node.id)).attr.misc = misc_attr(reader._misc);
            break;
        case swc_input::tag_annot:
            if (reader.key().front() != '.')
                annots.emplace(reader._node.id, reader._line.substr(reader._key_pos));
            break;
        case swc_input::tag_loop:
            loops.emplace(reader._node.id, reader._node.par_id);
            break;
        default:
            break;
        }
    }
    if (reader._buf_st != swc_input::_buf_eof)
        throw std::runtime_error("Failed to read swc file.");
    nodes.ids = std::move(reader._ids);
    // The reader takes a node only after its parent.
    for (std::size_t k = 0; k < list.size(); ++k) {
        ImportNode& n = list[k];
        if (n.parent != -1)
            n.up = &nodes.at(n.parent);
        todo[k].node = &n;
    }
}

void SwcImport::finish_marks()
{
    for (ImportNode& n : nodes.list)
        n.attr.misc = misc_attr(n.attr.misc.word() | 0x10000u);
    // The links of every node, by its number.
    std::vector<std::uint32_t> links(nodes.size());
    auto count = [&](std::int64_t id) { ++links.at(nodes.ids.find(id)); };
    for (const auto& [a, b] : loops) {
        count(a);
        count(b);
    }
    for (const ImportNode& n : nodes.list)
        if (n.parent != -1) {
            ++links[static_cast<std::size_t>(&n - nodes.list.data())];
            count(n.parent);
        }
    for (const ImportTodo& e : todo) {
        if (links[static_cast<std::size_t>(e.node - nodes.list.data())] != 1)
            continue;
        auto [lo, hi] = annots.equal_range(e.id);
        bool has_state = false;
        for (auto it = lo; it != hi && !has_state; ++it)
            has_state = is_state_key(it->second);
        if (!has_state)
            annots.emplace(e.id, "state=end");
    }
}

bool SwcImport::ready(std::int64_t id) const
{
    const ImportNode& n = nodes.at(id);
    if (n.up && n.up->state != 2)
        return false;
    auto [lo, hi] = loops.equal_range(id);
    for (auto it = lo; it != hi; ++it)
        if (nodes.at(it->second).state != 2)
            return false;
    return true;
}

bool SwcImport::next_seed(std::int64_t& id)
{
    // Seeds put back because a parent or loop partner was not committed yet; as many in a row
    // as there are nodes left means none can ever start.
    std::size_t deferred = 0;
    while (!todo.empty()) {
        const ImportTodo e = todo.back();
        todo.pop_back();
        if (e.node->state != 0)
            continue;
        if (ready(e.id)) {
            id = e.id;
            return true;
        }
        todo.insert(todo.begin(), e);
        if (located)
            e.node->order = --lowest_order;
        if (++deferred > unplaced)
            throw reported_error("failed to import: a loop partner is never committed");
    }
    return false;
}

namespace {

// x / d rounded toward minus infinity, for d > 0.
std::int64_t floor_div(std::int64_t x, std::int64_t d)
{
    const std::int64_t q = x / d;
    return q * d > x ? q - 1 : q;
}

} // namespace

std::size_t SwcImport::cube_hash::operator()(const std::array<std::int64_t, 3>& c) const noexcept
{
    std::uint64_t h = static_cast<std::uint64_t>(c[0]);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(c[1]);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(c[2]);
    return static_cast<std::size_t>(h ^ h >> 29);
}

namespace {

// Files entries by cube; neighbours in the file are mostly in the same cube.
struct cube_filer {
    SwcImport::cube_lists& lists;
    std::int64_t size[3];
    std::array<std::int64_t, 3> last{};
    std::vector<ImportTodo>* list = nullptr;

    cube_filer(const cube_info& hd, SwcImport::cube_lists& into) : lists(into)
    {
        for (int a = 0; a < 3; ++a)
            size[a] = std::max<std::int64_t>(hd.cube_sizes[a], 1);
    }

    // Gives the node its voxel coordinates and files the entry. The position never changes
    // after the node line (misc lines and the finishing marks touch only the misc word), so the
    // coordinates hold for the whole import.
    void file(const cube_info& hd, const ImportTodo& e)
    {
        ImportNode& n = *e.node;
        const auto v = to_voxels(hd, position_of(n.attr));
        std::array<std::int64_t, 3> cube;
        for (int a = 0; a < 3; ++a) {
            n.voxel[a] = saturate(std::trunc(v[a]));
            cube[a] = floor_div(n.voxel[a], size[a]);
        }
        if (!list || cube != last) {
            list = &lists[cube];
            last = cube;
        }
        list->push_back(e);
    }
};

} // namespace

void SwcImport::locate_slice(const cube_info& hd, std::size_t from, std::size_t to,
                             cube_lists& into)
{
    cube_filer filer(hd, into);
    // Once todo is reversed the walk meets the first entries of the file first.
    const std::int64_t last = static_cast<std::int64_t>(todo.size()) - 1;
    for (std::size_t i = from; i < to; ++i) {
        todo[i].node->order = last - static_cast<std::int64_t>(i);
        filer.file(hd, todo[i]);
    }
}

void SwcImport::file_slices(std::vector<cube_lists>& slices)
{
    for (cube_lists& slice : slices)
        for (auto& [cube, list] : slice) {
            auto& to = cubes[cube];
            if (to.empty())
                to = std::move(list);
            else
                to.insert(to.end(), list.begin(), list.end());
        }
    slices.clear();
    located = true;
}

import_offset import_block(const cube_info& hd, const std::array<double, 3>& pos)
{
    const auto v = to_voxels(hd, pos);
    import_offset out{};
    for (int a = 0; a < 3; ++a) {
        const double s = hd.cube_sizes[a];
        const double k = std::round(v[a] / s - 1.5);
        out[a] = saturate(std::clamp(k, -4e15, 4e15)) * static_cast<std::int64_t>(s);
    }
    return out;
}

void ImportJob::place(std::int64_t id, ImportNode& n, std::uint32_t parent_index,
                      bool linked_parent)
{
    delta.nodes.push_back({n.attr, parent_index});
    const std::uint32_t index = ++count;
    n.id2 = index;
    n.state = 1;
    --set->unplaced;
    placed.push_back(&n);
    if (!set->annots.empty()) {
        auto [lo, hi] = set->annots.equal_range(id);
        for (auto it = lo; it != hi; ++it)
            delta.props.push_back({index, it->second});
    }
    auto placeholder = [&](const ImportNode& target) {
        delta.nodes.push_back({node_attr{}, index});
        if (target.id2 == 0 || target.in_flight)
            unresolved.emplace_back(delta.links.size(), &target);
        delta.links.push_back({++count, link_id{target.id2, 0}});
    };
    if (linked_parent)
        placeholder(*n.up);
    if (set->loops.empty())
        return;
    auto [llo, lhi] = set->loops.equal_range(id);
    for (auto it = llo; it != lhi; ++it)
        placeholder(set->nodes.at(it->second));
}

void ImportJob::sent(node_id expected_nid0)
{
    for (std::size_t n = 0; n < placed.size(); ++n) {
        ImportNode& p = *placed[n];
        p.id2 = expected_nid0 != 0 ? expected_nid0 + static_cast<node_id>(n) : 0;
        p.state = 2;
        p.in_flight = true;
    }
}

void ImportJob::number_from(node_id nid0)
{
    for (std::size_t n = 0; n < placed.size(); ++n) {
        placed[n]->id2 = nid0 + static_cast<node_id>(n);
        placed[n]->state = 2;
        placed[n]->in_flight = false;
    }
}

void ImportJob::encode_ahead()
{
    ahead.reset();
    for (const auto& [link, node] : unresolved)
        if (delta.links[link].place.first == 0)
            return;
    auto copy = delta;
    try {
        ahead_payload = Tracer::encode_delta(copy);
    } catch (const std::runtime_error&) {
        return;
    }
    ahead = std::move(copy);
}

bool ImportJob::adopt_ahead(mem_file& payload)
{
    if (!ahead)
        return false;
    for (const auto& [link, node] : unresolved)
        if (delta.links[link].place.first != node->id2) {
            ahead.reset();
            return false;
        }
    delta = std::move(*ahead);
    ahead.reset();
    unresolved.clear();
    payload = std::move(ahead_payload);
    return true;
}

void ImportJob::resolve_links()
{
    for (const auto& [link, node] : unresolved) {
        vorn_assert(node->id2 != 0);
        delta.links[link].place.first = node->id2;
    }
    unresolved.clear();
}

std::array<double, 3> seed_patch(ImportJob& job, std::int64_t id)
{
    print("seed: ", id);
    ImportNode& n = job.set->nodes.at(id);
    job.place(id, n, 0, n.up != nullptr);
    return position_of(n.attr);
}

void ImportJob::collect(const cube_info& hd, const import_offset& offset,
                        const std::array<double, 3>& seed)
{
    // clang-format off
    vorn_assert(set->located);
    // clang-format on
    // The tests on the position (inside the block, within 1600 units of the seed) do not depend
    // on what the walk places, so only the entries of the block's cubes that pass them are
    // walked, in the order of todo; the other tests then see the same states as in a walk over
    // all of todo.
    std::int64_t end[3], first[3], last[3];
    bool empty = false;
    for (int a = 0; a < 3; ++a) {
        const std::int64_t s = hd.cube_sizes[a];
        end[a] = offset[a] + 3 * s;
        // A node is inside when offset < t < end.
        if (s == 0 || offset[a] + 1 > end[a] - 1) {
            empty = true;
            continue;
        }
        first[a] = floor_div(offset[a] + 1, s);
        last[a] = floor_div(end[a] - 1, s);
    }
    std::vector<ImportTodo> found;
    for (std::int64_t cx = first[0]; !empty && cx <= last[0]; ++cx)
        for (std::int64_t cy = first[1]; cy <= last[1]; ++cy)
            for (std::int64_t cz = first[2]; cz <= last[2]; ++cz) {
                auto it = set->cubes.find({cx, cy, cz});
                if (it == set->cubes.end())
                    continue;
                auto& list = it->second;
                for (std::size_t k = 0; k < list.size();) {
                    const ImportNode& n = *list[k].node;
                    if (n.state != 0) {
                        list[k] = list.back();
                        list.pop_back();
                        continue;
                    }
                    const auto& t = n.voxel;
                    bool inside = true;
                    for (int a = 0; a < 3; ++a)
                        inside = inside && offset[a] < t[a] && t[a] < end[a];
                    const auto pos = position_of(n.attr);
                    double far = 0;
                    for (int a = 0; a < 3; ++a)
                        far = std::max(far, std::fabs(pos[a] - seed[a]));
                    if (inside && far <= 1600)
                        found.push_back(list[k]);
                    ++k;
                }
                if (list.empty())
                    set->cubes.erase(it);
            }
    std::sort(found.begin(), found.end(), [](const ImportTodo& a, const ImportTodo& b) {
        return a.node->order > b.node->order;
    });
    delta.nodes.reserve(delta.nodes.size() + found.size());
    placed.reserve(placed.size() + found.size());
    for (const ImportTodo& e : found) {
        ImportNode& n = *e.node;
        std::uint32_t parent_index = 0;
        bool linked_parent = false;
        if (n.up) {
            const ImportNode& p = *n.up;
            if (p.state == 0)
                continue;
            if (p.state == 1)
                parent_index = p.id2;
            else
                linked_parent = true;
        }
        bool partners = true;
        if (!set->loops.empty()) {
            auto [lo, hi] = set->loops.equal_range(e.id);
            for (auto it = lo; it != hi && partners; ++it)
                partners = set->nodes.at(it->second).state == 2;
        }
        if (!partners)
            continue;
        place(e.id, n, parent_index, linked_parent);
    }
    std::stable_sort(delta.props.begin(), delta.props.end(),
                     [](const prop_entry& a, const prop_entry& b) {
                         return a.node != b.node ? a.node < b.node : a.text < b.text;
                     });
}

namespace {

// A patch whose walk is on the pool, and its block offset.
struct import_cut {
    std::shared_ptr<ImportJob> job;
    import_offset offset{};
    future<int> walk;
};

// The number of nodes a plain SWC file of this size holds, roughly (a node line takes some 40
// bytes), for sizing the tables up front; 0 when the size is not known.
std::size_t nodes_in(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    if (ec)
        return 0;
    return static_cast<std::size_t>(std::min<std::uintmax_t>(bytes / 40, std::uintmax_t{1} << 24));
}

// Reads the import file into the working set; throws std::runtime_error "Failed to read swc
// file." when it cannot be opened or read.
void read_import(SwcImport& set, const std::filesystem::path& path,
                 const std::function<void()>& first_node)
{
    std::unique_ptr<Streambuf> file;
    try {
        file = make_streambuf(path.c_str());
    } catch (const std::system_error&) {
        throw std::runtime_error("Failed to read swc file.");
    }
    std::unique_ptr<Streambuf> gz;
    if (path.extension() == ".gz")
        gz = make_filter_streambuf(*file, "gzip");
    std::istream in(gz ? gz.get() : file.get());
    try {
        set.read(in, gz ? 0 : nodes_in(path), first_node);
    } catch (const std::ios_base::failure&) {
        throw std::runtime_error("Failed to read swc file.");
    }
}

} // namespace

int Tracer::import_swc(fiber_ctx& ctx)
{
    // The pool's jobs hold the working set too: an error can end the mode while one still runs.
    auto set = std::make_shared<SwcImport>();
    // The file is read on the pool. With a configured password the session starts meanwhile,
    // but only once the file is known to hold a node: a file without one never reaches the
    // server. A file that cannot be read is reported before any failure of the session.
    auto node_seen = std::make_shared<promise<bool>>();
    future<bool> seen = node_seen->get_future();
    future<int> reading =
        post_job<int>(pool.get_executor(), [set, path = args.import, node_seen]() mutable {
            auto tell = [&](bool found) {
                if (node_seen) {
                    node_seen->set(found);
                    node_seen.reset();
                }
            };
            try {
                read_import(*set, path, [&] { tell(true); });
            } catch (...) {
                tell(false);
                throw;
            }
            tell(false);
            return 0;
        });
    bool session = false;
    std::exception_ptr session_failed;
    if (!args.password.empty() && ctx.await(std::move(seen))) {
        try {
            login(ctx);
            session = true;
        } catch (const boost::context::detail::forced_unwind&) {
            throw;
        } catch (...) {
            session_failed = std::current_exception();
        }
    }
    ctx.await(std::move(reading));
    if (session_failed)
        std::rethrow_exception(session_failed);
    if (set->todo.empty())
        return 0;
    if (args.import_fin)
        set->finish_marks();

    if (!session)
        login(ctx);
    choose_channels();
    const cube_info& hd = catalog[hd_channel - 1];
    // The walks' index of the nodes by cube, made in slices on the pool while the repository is
    // brought up to date.
    const std::size_t n_slices = std::clamp<std::size_t>(set->todo.size() / 8192, 1, 8);
    auto slice_lists = std::make_shared<std::vector<SwcImport::cube_lists>>(n_slices);
    std::vector<future<int>> slices;
    for (std::size_t k = 0; k < n_slices; ++k) {
        const std::size_t n = set->todo.size();
        slices.push_back(
            post_job<int>(pool.get_executor(), [set, slice_lists, &hd, k, from = n * k / n_slices,
                                                to = n * (k + 1) / n_slices] {
                set->locate_slice(hd, from, to, (*slice_lists)[k]);
                return 0;
            }));
    }
    select(ctx);
    if (!load_commits(ctx, conn, commit_count))
        throw reported_error("failed to load commits");
    if (!apply_model())
        throw reported_error("failed to update model");
    for (auto& f : slices)
        ctx.await(std::move(f));
    set->file_slices(*slice_lists);

    // One patch at a time travels to the server. Meanwhile the walk of the next one runs on the
    // pool (the nodes on their way count as committed, their ids filled in once the reply gives
    // them), and the one before is prepared in the model and published; so the server waits
    // for little more than the round trips between two commits.
    std::reverse(set->todo.begin(), set->todo.end());
    // The first new node id that the commit on its way is expected to get (0: not known). The
    // repository numbers the new nodes of one commit after those of the commit before, so with
    // nobody else committing the walk of the next patch can encode it ahead with the ids to come.
    node_id expected_nid0 = 0;
    auto cut_next = [&] {
        import_cut c;
        std::int64_t id;
        if (!set->next_seed(id))
            return c;
        c.job = std::make_shared<ImportJob>(*set);
        const auto seed = seed_patch(*c.job, id);
        c.offset = import_block(hd, seed);
        c.walk = post_job<int>(pool.get_executor(), [set, job = c.job, &hd, offset = c.offset, seed,
                                                     ahead = expected_nid0 != 0] {
            job->collect(hd, offset, seed);
            if (ahead)
                job->encode_ahead();
            return 0;
        });
        return c;
    };
    auto encode = [&](const std::shared_ptr<ImportJob>& job) {
        return post_job<mem_file>(pool.get_executor(), [set, job] {
            job->resolve_links();
            return encode_delta(job->delta);
        });
    };
    // The patch before: its delta on its way into the pending layer, then published.
    future<bool> prepared;
    auto publish_before = [&] {
        if (!prepared.valid())
            return;
        const bool ok = ctx.await(std::move(prepared));
        if (!apply_model())
            throw reported_error("failed to update model 2");
        if (!ok)
            throw reported_error("failed to commit: err load2");
        print("prepare ok");
    };

    import_cut current = cut_next();
    mem_file payload;
    if (current.job) {
        ctx.await(std::move(current.walk));
        payload = ctx.await(encode(current.job));
    }
    // A seed that can never start ends the mode once the patch before it is in.
    std::exception_ptr stuck;
    while (current.job) {
        ImportJob& job = *current.job;
        import_cut next;
        trace_api::commit_result r;
        CommitOutcome out;
        // A retry reloads the commits and sends the same patch again.
        for (int tries = 0;; ++tries) {
            if (tries == 0) {
                const std::string line = std::to_string(current.offset[0]) + " " +
                                         std::to_string(current.offset[1]) + " " +
                                         std::to_string(current.offset[2]) + "\n";
                std::fwrite(line.data(), 1, line.size(), stderr);
            } else {
                payload = ctx.await(encode(current.job));
            }
            auto reply = start_commit(delta_type::add_patch_, std::move(payload));
            if (tries == 0) {
                job.sent(expected_nid0);
                try {
                    next = cut_next();
                } catch (const reported_error&) {
                    stuck = std::current_exception();
                }
            }
            publish_before();
            r = ctx.await(std::move(reply));
            out = catch_up(ctx, r);
            if (out.status == 1)
                break;
            if (!apply_model())
                throw reported_error("failed to update model 2");
            if ((out.status == 0 || out.status == 2) && !out.message.empty())
                throw reported_error("failed to commit: " + out.message);
            if (out.status != 2 || tries + 1 >= 10)
                break;
        }
        if (out.status != 1)
            throw reported_error("failed to commit: refused");
        // Accepted. The repository's commit count is asked for at once: the answer travels
        // while the patch goes into the model and the next one is encoded.
        auto count = api.select(conn, args.repo);
        prepared = prepare_delta(std::move(job.delta), r.nid0);
        history.add(static_cast<std::uint32_t>(r.id));
        // The walk of the next patch reads the states and ids that the numbering changes.
        if (next.job)
            ctx.await(std::move(next.walk));
        job.number_from(r.nid0);
        expected_nid0 = r.nid0 + static_cast<node_id>(job.placed.size());
        future<mem_file> next_payload;
        const bool ahead = next.job && next.job->adopt_ahead(payload);
        if (next.job && !ahead)
            next_payload = encode(next.job);
        commit_count = ctx.await(std::move(count)).num_commits;
        // Commits of others since ours come after it in the model.
        if (commit_count > history._base) {
            publish_before();
            if (!load_commits(ctx, conn, commit_count))
                throw reported_error("failed to load commits");
            if (!apply_model())
                throw reported_error("failed to update model");
        }
        if (!next.job)
            break;
        if (!ahead)
            payload = ctx.await(std::move(next_payload));
        current = std::move(next);
    }
    publish_before();
    if (stuck)
        std::rethrow_exception(stuck);
    drop_connection();
    return 0;
}

} // namespace vorn::trace
