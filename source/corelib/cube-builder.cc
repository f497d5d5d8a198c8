// The cube builder's public operations: requests, waits and results.
#include "vorn/cube-builder.hh"

#include "cube-builder-priv.hh"
#include "vorn/detail/cube-region.hh"
#include "vorn/detail/future-state.hh"
#include "vorn/print.hh"

namespace vorn {

namespace {

// Shared by the builders of the process. The lock guards both the count and the registry pointer,
// and the registry exists exactly while the count is above zero.
struct builder_globals {
    std::mutex lock;
    int count = 0;
    std::unique_ptr<CubeDataRegistry> registry;
};

// Never destroyed: a builder may outlive main's static objects.
builder_globals& globals()
{
    static builder_globals* g = new builder_globals;
    return *g;
}

} // namespace

// Returns null when no builder exists. The pointer carries no ownership: it dangles once the last
// builder is destroyed, so the caller needs a builder that outlives its use.
CubeDataRegistry* cube_registry() noexcept
{
    std::lock_guard lk(globals().lock);
    return globals().registry.get();
}

cube_builder_PRIV::cube_builder_PRIV(const boost::asio::any_io_executor& ex,
                                     boost::asio::thread_pool& p)
    : executor(ex), pool(p)
{
    // Kept so that post_op can ask whether the executor's context is still open; the destructor
    // gives it back.
    ctx_words = weak_executor_PRIV::get_state(
        boost::asio::query(executor, boost::asio::execution::context));
    builder_globals& g = globals();
    std::lock_guard lk(g.lock);
    if (g.count == 0)
        g.registry = std::make_unique<CubeDataRegistry>();
    ++g.count;
    registry = g.registry.get();
}

cube_builder_PRIV::~cube_builder_PRIV()
{
    pending_op.reset();
    results_in.clear();
    results_out.clear();
    weak_executor_PRIV::release(ctx_words);
    builder_globals& g = globals();
    std::lock_guard lk(g.lock);
    if (--g.count == 0)
        g.registry.reset();
}

cube_builder::cube_builder(const boost::asio::any_io_executor& executor,
                           boost::asio::thread_pool& pool)
    : _p(std::make_shared<cube_builder_PRIV>(executor, pool)), _has_results(&_p->has_results)
{
    // The thread gets a plain pointer, not a share of the ownership. That holds because the
    // destructor joins the thread before _p is released.
    cube_builder_PRIV* priv = _p.get();
    _p->load_thread = std::thread([priv] { load_thread_main(priv); });
}

cube_builder::~cube_builder()
{
    {
        // The flag changes under the mutex that goes with req_cv, so a thread that tests it under
        // that mutex cannot miss the wakeup between its test and its wait.
        std::lock_guard lk(_p->req_mutex);
        _p->stop = true;
        _p->stopping.store(true);
        _p->req_cv.notify_one();
    }
    // Ends the waits of the load thread: for its downloader, and for other builders' parts.
    {
        // Lock order here is slot_mutex first, then the slot's own mutex.
        std::lock_guard lk(_p->slot_mutex);
        if (_p->slot) {
            std::lock_guard sl(_p->slot->m);
            _p->slot->cancelled = true;
            _p->slot->cv.notify_all();
        }
    }
    _p->poke_registry();
    if (_p->load_thread.joinable())
        _p->load_thread.join();
}

void cube_builder_PRIV::poke_registry()
{
    {
        // The empty critical section is needed: a waiter that has tested its condition under M but
        // does not sleep yet still holds M, so passing through here delays the notification until
        // it waits. Without it the wakeup could be lost.
        std::lock_guard lk(registry->M);
    }
    registry->CV.notify_all();
}

// Keeps at most one request per key, the newest. The running total follows the replacement: if the
// old request counts 8 cubes and the new one 27, requested goes down by 8 and up by 27, a net 19.
void cube_builder_PRIV::store(int key, LoadRequest&& r)
{
    {
        std::lock_guard lk(req_mutex);
        auto it = requests.find(key);
        if (it != requests.end()) {
            requested -= static_cast<std::int64_t>(it->second.cube_count());
            it->second = std::move(r);
        } else {
            it = requests.emplace(key, std::move(r)).first;
        }
        requested += static_cast<std::int64_t>(it->second.cube_count());
        req_gen.fetch_add(1);
        req_cv.notify_one();
    }
    poke_registry();
}

bool cube_builder::build(unsigned chan, const cube_info& info, const std::array<double, 3>& pos,
                         bool wide, const std::array<std::uint32_t, 3>* cur_offset, bool clip)
{
    auto r = cube_region_PRIV::region_around(info, pos, wide, cur_offset, clip);
    if (!r)
        return false;
    print("load: ", r->offset[0], "+", r->counts[0], "/", r->offset[1], "+", r->counts[1], "/",
          r->offset[2], "+", r->counts[2]);
    LoadRequest req;
    req.chan = chan;
    req.big = true;
    req.location = info.location;
    req.offset = r->offset;
    req.cube_size = info.cube_sizes;
    req.counts = r->counts;
    // Key 1 holds the region request and key 0 the whole-image one, so a new region replaces an
    // earlier region but leaves a whole-image request alone.
    _p->store(1, std::move(req));
    return true;
}

void cube_builder::build(unsigned chan, const cube_info& info,
                         const std::array<std::uint32_t, 3>& offset, bool wide)
{
    auto r = cube_region_PRIV::region_at(info, offset, wide);
    print("load: ", offset[0], "/", offset[1], "/", offset[2]);
    LoadRequest req;
    req.chan = chan;
    req.big = true;
    req.location = info.location;
    req.offset = r.offset;
    req.cube_size = info.cube_sizes;
    req.counts = r.counts;
    _p->store(1, std::move(req));
}

void cube_builder::build(unsigned chan, const cube_info& info)
{
    LoadRequest req;
    req.chan = chan;
    req.big = false;
    req.location = info.location;
    req.cube_size = info.sizes;
    _p->store(0, std::move(req));
}

// Drops the stored requests and takes their cubes off the total. Results already queued stay and
// can still be fetched.
void cube_builder::cancel()
{
    {
        std::lock_guard lk(_p->req_mutex);
        for (const auto& [key, r] : _p->requests)
            _p->requested -= static_cast<std::int64_t>(r.cube_count());
        _p->requests.clear();
        _p->req_gen.fetch_add(1);
    }
    _p->poke_registry();
}

// Reports the stored region request only; a whole-image request under key 0 gives false and leaves
// bbox untouched.
bool cube_builder::get_bbox(std::array<std::uint32_t, 6>& bbox)
{
    std::lock_guard lk(_p->req_mutex);
    auto it = _p->requests.find(1);
    if (it == _p->requests.end())
        return false;
    const LoadRequest& r = it->second;
    for (int i = 0; i < 3; ++i) {
        bbox[i] = r.offset[i];
        // The upper bound is exclusive: offset 64 with 3 cubes of size 32 gives 64 + 96 = 160.
        bbox[3 + i] = r.offset[i] + r.cube_size[i] * r.counts[i];
    }
    return true;
}

void cube_builder::update_login(std::string&&, std::string&&) {}

void cube_builder_PRIV::post_op(std::unique_ptr<cube_builder::WaitOp> op, std::error_code ec,
                                int value)
{
    // Queued only while the executor's context is open; after its shutdown the op is dropped.
    if (!weak_executor_PRIV::try_enter(ctx_words))
        return;
    // Leaves the context on every way out, also when posting throws.
    struct leaver {
        weak_executor_PRIV::word_pair* w;
        ~leaver() { weak_executor_PRIV::leave(w); }
    } l{ctx_words};
    future_PRIV::post_never_inline(executor, [op = std::move(op), ec, value]() mutable {
        (*op)(ec, value);
        op.reset();
    });
}

// Completes at once if progress arrived while nobody waited, otherwise parks the operation. An
// operation is parked only when ready is false, and ready is set only when none is parked, so the
// two never hold together.
void cube_builder::do_wait(cube_builder_PRIV* priv, std::unique_ptr<WaitOp> op)
{
    std::unique_lock lk(priv->res_mutex);
    if (priv->ready) {
        priv->ready = false;
        int progress = priv->progress;
        // Taking the error out clears it, so one failure is reported to one wait.
        std::error_code ec = std::exchange(priv->ready_ec, {});
        lk.unlock();
        priv->post_op(std::move(op), ec, progress);
        return;
    }
    std::unique_ptr<WaitOp> older = std::exchange(priv->pending_op, std::move(op));
    lk.unlock();
    // The replaced operation is destroyed uncalled, outside the lock.
}

cube_builder::Result cube_builder::do_get() const
{
    std::lock_guard lk(_p->res_mutex);
    cube_builder_PRIV& p = *_p;
    // Reading goes through results_out by index, and the two lists are swapped only when it is
    // used up. With 3 of 3 read and 2 waiting in results_in, the swap makes those 2 readable from
    // index 0.
    if (p.results_read == p.results_out.size() && !p.results_in.empty()) {
        p.results_out.clear();
        p.results_out.swap(p.results_in);
        p.results_read = 0;
    }
    // Both lists are exhausted here. The flag is lowered under res_mutex, and the caller gets an
    // empty result.
    if (p.results_read == p.results_out.size()) {
        p.has_results.store(0, std::memory_order_release);
        return {};
    }
    return std::move(p.results_out[p.results_read++]);
}

// Without a parked wait only the latest value survives: 200 followed by 300 gives the next wait
// 300. An error kept in ready_ec is not touched and goes out with that value.
void cube_builder_PRIV::post_progress(int value)
{
    std::unique_ptr<cube_builder::WaitOp> op;
    {
        std::lock_guard lk(res_mutex);
        progress = value;
        op = std::move(pending_op);
        if (!op)
            ready = true;
    }
    if (op)
        post_op(std::move(op), {}, value);
}

// Progress is in thousandths: 3 of 4 gives 750. A full ratio gives 1000, so 1001 stays distinct as
// the mark of a finished batch. The two mutexes are taken one after the other, never nested.
void cube_builder_PRIV::notify_finish(std::error_code ec, std::int64_t numerator,
                                      std::int64_t denominator)
{
    {
        std::lock_guard lk(res_mutex);
        print("N left: ", queued_results_locked());
    }
    std::size_t n;
    {
        std::lock_guard lk(req_mutex);
        n = requests.size();
    }
    print(1, "N left: ", n);
    // With nothing left to count against, the batch is complete.
    int value = n > 0 && denominator > 0 ? static_cast<int>(numerator * 1000 / denominator) : 1001;
    std::unique_ptr<cube_builder::WaitOp> op;
    {
        std::lock_guard lk(res_mutex);
        progress = value;
        op = std::move(pending_op);
        if (!op) {
            // Kept for the next wait: a failure must not turn into a success for want of a
            // registered wait.
            ready = true;
            // The first error is kept until a wait takes it; a later success or a second error
            // does not replace it, although progress moves on.
            if (!ready_ec)
                ready_ec = ec;
        }
    }
    if (op)
        post_op(std::move(op), ec, value);
}

} // namespace vorn
