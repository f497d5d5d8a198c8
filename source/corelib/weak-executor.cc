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

word_pair* get_state(boost::asio::execution_context& ctx)
{
    word_pair* ws = boost::asio::use_service<myservice>(ctx).words();
    ws->refs.fetch_add(1);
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
    if (weak_executor_PRIV::try_enter(_ws)) {
        using boost::asio::any_io_executor;
        _tracked.~any_io_executor();
        weak_executor_PRIV::leave(_ws);
    }
    weak_executor_PRIV::release(_ws);
}

} // namespace vorn
