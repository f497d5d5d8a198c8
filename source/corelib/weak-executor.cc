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

// The word pair last looked up on this thread, with a reference of its own. Finding the service
// takes the context's registry mutex; continuations are attached to the same context again and
// again. A closed pair is never reused: its context is gone, and another context may since have
// been made at the same address.
struct cached_pair {
    boost::asio::execution_context* ctx = nullptr;
    word_pair* ws = nullptr;
    ~cached_pair()
    {
        if (ws)
            release(ws);
    }
};

thread_local cached_pair t_cached;

} // namespace

word_pair* get_state(boost::asio::execution_context& ctx)
{
    cached_pair& c = t_cached;
    if (c.ctx == &ctx && !(c.ws->use.load() & 1)) {
        c.ws->refs.fetch_add(1);
        return c.ws;
    }
    word_pair* ws = boost::asio::use_service<myservice>(ctx).words();
    ws->refs.fetch_add(2); // the caller's and the cache's
    if (c.ws)
        release(c.ws);
    c.ctx = &ctx;
    c.ws = ws;
    return ws;
}

void release(word_pair* ws) noexcept
{
    if (ws->refs.fetch_sub(1) == 1)
        delete ws;
}

} // namespace weak_executor_PRIV

weak_executor::~weak_executor()
{
    if (!_taken && weak_executor_PRIV::try_enter(_ws)) {
        using boost::asio::any_io_executor;
        _tracked.~any_io_executor();
        weak_executor_PRIV::leave(_ws);
    }
    weak_executor_PRIV::release(_ws);
}

} // namespace vorn
