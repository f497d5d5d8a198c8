// The image sampler: a worker thread running an io_context with a cube builder on it; requests
// are posted to it and answered through promises.
#include "trace/detector-train.hh"
#include "vorn/cube-builder.hh"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>

namespace vorn::trace {

// Answers requests for cubes from the last one delivered when it still fits, and otherwise starts
// a build whose result the wait handler passes to the pending promise. The builder, the kept cube
// and the pending promise need no lock, because the handlers that use them run one at a time on
// the worker. The constructor starts that thread, and shutdown posts the teardown to it and joins
// it.
struct ImageSampler::state {
    boost::asio::io_context io{1};
    // Keeps io.run() from returning, and so the worker from ending, at moments when no handler is
    // outstanding.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    // Touched only on the worker thread.
    std::unique_ptr<boost::asio::thread_pool> pool;
    std::unique_ptr<cube_builder> builder;
    vorn::cube current;
    std::uint32_t current_chan = 0;
    std::array<std::uint32_t, 3> current_offset{};
    std::optional<std::promise<vorn::cube>> pending;
    std::vector<cube_info>* channels = nullptr;
    std::thread worker;
    bool stopped = false;

    void fail_pending(const char* what)
    {
        if (pending) {
            pending->set_exception(std::make_exception_ptr(std::runtime_error(what)));
            // An answered promise is dropped at once, since answering it again would throw
            // std::future_error.
            pending.reset();
        }
    }

    void wait_for_cubes()
    {
        builder->async_wait([this](std::error_code ec, int progress) {
            std::fprintf(stderr, "builder info\n");
            if (ec) {
                std::fprintf(stderr, "builder info ec\n");
                std::fprintf(stderr, "error get cube\n");
                fail_pending("error get cube");
            } else if (progress == 1001) {
                std::fprintf(stderr, "builder info 1001\n");
                // Other progress values without an error change nothing, and the request keeps
                // waiting.
                cube_builder::Result r = builder->do_get();
                if (r.cube) {
                    current = std::move(r.cube);
                    current_chan = r.chan;
                    current_offset = r.offset;
                    if (pending) {
                        pending->set_value(current);
                        pending.reset();
                    }
                } else {
                    fail_pending("error get cube");
                }
            }
            // Armed again after errors too, so that a later request can still be answered.
            wait_for_cubes();
        });
    }
};

ImageSampler::ImageSampler() : _s(std::make_unique<state>())
{
    _s->channels = &channels;
    state* s = _s.get();
    s->worker = std::thread([s] {
        s->pool = std::make_unique<boost::asio::thread_pool>(2);
        s->builder = std::make_unique<cube_builder>(s->io.get_executor(), *s->pool);
        s->wait_for_cubes();
        s->io.run();
    });
}

ImageSampler::~ImageSampler()
{
    shutdown();
}

std::future<vorn::cube> ImageSampler::request(std::uint32_t chan,
                                              std::array<std::uint32_t, 3> offset)
{
    std::promise<vorn::cube> p;
    auto f = p.get_future();
    if (_s->stopped) {
        p.set_exception(std::make_exception_ptr(std::runtime_error("image sampler stopped")));
        return f;
    }
    state* s = _s.get();
    boost::asio::post(s->io, [s, chan, offset, p = std::move(p)]() mutable {
        const cube_info& entry = s->channels->at(chan - 1);
        // The offset counts for patterns alone. With channel 2 kept at offset {0, 0, 0}, a request
        // for channel 2 at {64, 0, 0} gets the kept cube if the channel is no pattern, and a new
        // build if it is.
        if (s->current && s->current_chan == chan &&
            (!entry.is_pattern || s->current_offset == offset)) {
            p.set_value(s->current);
            return;
        }
        if (entry.is_pattern)
            s->builder->build(chan, entry, offset, true);
        else
            s->builder->build(chan, entry);
        // The abandoned request's future throws std::future_error (broken_promise).
        s->pending = std::move(p); // an earlier request is abandoned
    });
    return f;
}

void ImageSampler::shutdown()
{
    // The destructor calls this again after an explicit shutdown, and joining the thread twice
    // would throw.
    if (_s->stopped)
        return;
    _s->stopped = true;
    state* s = _s.get();
    // The builder goes while its executor still runs; then the loop ends.
    boost::asio::post(s->io, [s] {
        s->builder.reset();
        s->pool->join();
        s->fail_pending("image sampler stopped");
        s->current.reset();
        s->work.reset();
        s->io.stop();
    });
    s->worker.join();
}

} // namespace vorn::trace
