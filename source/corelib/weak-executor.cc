#include "vorn/weak-executor.hh"

#include <thread>

namespace vorn {

namespace weak_executor_PRIV {

// Registered in every execution context that has weak executors; closes the context's word
// pair when the context shuts down.
class myservice final : public boost::asio::execution_context::service {
public:
    using key_type = myservice;

    explicit myservice(boost::asio::execution_context& ctx)
        : boost::asio::execution_context::service(ctx), _ws(new word_pair)
    {
        // An io_context (or a thread pool, which runs the same loop) has its loop as a service.
        using loop = boost::asio::detail::scheduler;
        if (boost::asio::has_service<loop>(ctx))
            _ws->run_key = &boost::asio::use_service<loop>(ctx);
    }
    ~myservice() override { release(_ws); }

    word_pair* words() const noexcept { return _ws; }

private:
    void shutdown() override
    {
        // From here on nobody enters; wait for those inside (they only queue a handler or end
        // their tracked work, so this is short).
        if (_ws->use.fetch_or(1) > 1) {
            while (_ws->use.load() > 1)
                std::this_thread::yield();
        }
    }

    word_pair* _ws;
};

namespace {

// The word pair last looked up on this thread, with references of its own: one for the cache
// and `spare` more that it hands out and takes back without touching the shared count, since
// continuations are attached to the same context, and end on the same thread, again and again.
// Finding the service takes the context's registry mutex. A closed pair is never reused: its
// context is gone, and another context may since have been made at the same address. The cache
// is plain data, so that reaching it costs no check for a first use; its first pair arms a
// cleanup that gives its references back when the thread ends.
struct cached_pair {
    static constexpr std::uint32_t batch = 64;

    boost::asio::execution_context* ctx;
    word_pair* ws;
    std::uint32_t spare;
    bool armed;
    bool gone;

    void drop() noexcept
    {
        if (ws && ws->refs.fetch_sub(spare + 1) == spare + 1)
            delete ws;
        ctx = nullptr;
        ws = nullptr;
        spare = 0;
    }
};

[[gnu::tls_model("initial-exec")]] constinit thread_local cached_pair t_cached{};

struct cached_pair_cleanup {
    ~cached_pair_cleanup()
    {
        t_cached.drop();
        t_cached.gone = true;
    }
};

thread_local cached_pair_cleanup t_cached_cleanup;

} // namespace

word_pair* get_state(boost::asio::execution_context& ctx)
{
    cached_pair& c = t_cached;
    if (c.ctx != &ctx || (c.ws->use.load() & 1)) {
        word_pair* ws = boost::asio::use_service<myservice>(ctx).words();
        if (c.gone) {
            ws->refs.fetch_add(1);
            return ws;
        }
        if (!c.armed) {
            static_cast<void>(&t_cached_cleanup);
            c.armed = true;
        }
        ws->refs.fetch_add(1); // the cache's
        c.drop();
        c.ctx = &ctx;
        c.ws = ws;
    }
    if (c.spare == 0) {
        c.ws->refs.fetch_add(cached_pair::batch);
        c.spare = cached_pair::batch;
    }
    --c.spare;
    return c.ws;
}

void release(word_pair* ws) noexcept
{
    cached_pair& c = t_cached;
    if (c.ws == ws && c.spare < 2 * cached_pair::batch) {
        ++c.spare;
        return;
    }
    if (ws->refs.fetch_sub(1) == 1)
        delete ws;
}

} // namespace weak_executor_PRIV

} // namespace vorn
