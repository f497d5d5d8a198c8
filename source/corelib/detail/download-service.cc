// The process-wide owner of the transfer thread.
#include "download-service.hh"

#include "curl-thread.hh"

#include <memory>
#include <mutex>

namespace vorn {

boost::asio::execution_context::id DownloadService::id;

namespace {

struct thread_owner {
    std::mutex mutex;
    int uses = 0;
    std::unique_ptr<CurlThread> obj;
};

// Never destroyed: services of execution contexts that outlive main still find it.
thread_owner& owner()
{
    static thread_owner* o = new thread_owner;
    return *o;
}

// At process exit a transfer thread that no shutdown has stopped is stopped and joined, so it
// never runs while the process tears down what it uses.
struct exit_joiner {
    ~exit_joiner()
    {
        CurlThread* t;
        {
            std::lock_guard lk(owner().mutex);
            t = owner().obj.get();
        }
        if (t)
            t->stop_and_join();
    }
};

} // namespace

CurlThread& CurlThread::current()
{
    std::lock_guard lk(owner().mutex);
    vorn_assert(owner().obj != nullptr);
    return *owner().obj;
}

DownloadService::DownloadService(boost::asio::execution_context& ctx) : service(ctx)
{
    static exit_joiner joiner;
    thread_owner& o = owner();
    CurlThread* started = nullptr;
    {
        std::lock_guard lk(o.mutex);
        if (o.uses == 0) {
            o.obj.reset();
            o.obj = std::make_unique<CurlThread>();
            started = o.obj.get();
        }
        ++o.uses;
        _counted = true;
    }
    if (started) {
        try {
            started->start();
        } catch (...) {
            shutdown();
            throw;
        }
    }
}

DownloadService::~DownloadService()
{
    shutdown();
}

void DownloadService::shutdown()
{
    if (!_counted)
        return;
    _counted = false;
    std::unique_ptr<CurlThread> last;
    {
        std::lock_guard lk(owner().mutex);
        if (--owner().uses == 0)
            last = std::move(owner().obj);
    }
    if (last)
        last->stop_and_join();
}

} // namespace vorn
