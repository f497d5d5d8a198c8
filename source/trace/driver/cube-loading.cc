// The tracer's cube loading: the channel choice, the cube builder with its progress callback,
// and the load of one block with a timer and growing retry waits.
#include "driver/tracer.hh"
#include "vorn/assert.hh"
#include "vorn/cli.hh"
#include "vorn/future.hh"
#include "vorn/print.hh"

#include <memory>
#include <mutex>

namespace vorn::trace {

namespace {

std::mutex waits_mutex;
tracer_waits default_waits;

} // namespace

tracer_waits set_tracer_waits(const tracer_waits& w)
{
    // The lock covers both reading the old waits and storing the new ones; the old ones are
    // returned so that a caller can put them back.
    std::lock_guard lock(waits_mutex);
    return std::exchange(default_waits, w);
}

tracer_waits current_tracer_waits()
{
    std::lock_guard lock(waits_mutex);
    return default_waits;
}

void Tracer::choose_channels()
{
    // The qualifier is needed because the member function hides the free one of the same name.
    auto [hd, ds] = trace::choose_channels(catalog);
    hd_channel = hd;
    ds_channel = ds;
    // The grid copies the entry, so it must be made after the call above has filled in the
    // inverse.
    grid.emplace(catalog[hd - 1]);
}

void Tracer::start_cube_builder()
{
    cube_builder = std::make_shared<vorn::cube_builder>(_io_ctx.get_executor(), pool);
    cube_builder->async_wait(
        [this](std::error_code ec, int progress) { cube_finished(ec, progress); });
}

void Tracer::cube_finished(std::error_code ec, int progress)
{
    if (ec)
        print("error load cube: ", ec.message());
    // Cancelling the timer ends the wait in load_cube early. The timer is shared with that fiber,
    // hence the check that this runs on the context's thread.
    if (progress == 1001) {
        vorn_assert(_io_ctx.get_executor().running_in_this_thread());
        timer.cancel();
    }
    print("load data: ", progress);
    if (cube_builder)
        cube_builder->async_wait([this](std::error_code e, int p) { cube_finished(e, p); });
}

void Tracer::wait_timer(fiber_ctx& ctx)
{
    auto p = std::make_shared<promise<int>>();
    auto f = p->get_future();
    // Expiry and cancellation both fulfil the promise, so the caller cannot tell which one woke
    // it.
    timer.async_wait([p](const boost::system::error_code&) { p->set(0); });
    ctx.await(std::move(f));
}

void Tracer::load_cube(fiber_ctx& ctx, const block_key& key, const world_point& centre)
{
    const cube_info& info = catalog.at(hd_channel - 1);
    auto delay = waits.retry_step;
    for (;;) {
        const bool queued = cube_builder->build(static_cast<unsigned>(hd_channel), info, centre,
                                                true, hd_cube ? &hd_offset : nullptr, true);
        if (queued) {
            timer.expires_after(waits.load);
            wait_timer(ctx);
        }
        // Drains whatever has arrived, for either channel, before judging whether the wanted block
        // is there.
        for (;;) {
            vorn::cube_builder::Result r = cube_builder->get();
            if (!r.cube) {
                if (r.chan == 0)
                    break; // nothing more is queued
                continue;  // a part failed; the retries ask again
            }
            print("cube_out: ", r.chan);
            if (r.chan == ds_channel) {
                ds_cube = std::move(r.cube);
            } else if (r.chan == hd_channel) {
                hd_cube = std::move(r.cube);
                hd_offset = r.offset;
            }
        }
        // hd_cube may still be the block of an earlier call, so its offset has to match as well.
        if (hd_cube && hd_offset == key)
            return;
        // The waits grow from 1 to 10 steps, 55 in total, and the eleventh failed attempt throws.
        // A retry_step of zero makes the first failure final.
        if (delay >= 11 * waits.retry_step)
            throw reported_error("failed to load cube");
        print("retry in ", std::chrono::duration_cast<std::chrono::seconds>(delay).count(), "s");
        timer.expires_after(delay);
        wait_timer(ctx);
        delay += waits.retry_step;
    }
}

} // namespace vorn::trace
