// The owner's side of the downloader: construction, waits, finished files and credentials.
#include "vorn/downloader.hh"

#include "curl-thread.hh"
#include "download-service.hh"
#include "vorn/detail/future-state.hh"
#include "vorn/print.hh"

#include <stdexcept>

namespace vorn {

namespace {

// use_service creates the context's DownloadService if it has none yet. What get_state returns is
// handed back through release in ~downloader_PRIV.
std::shared_ptr<downloader_PRIV> make_state(const boost::asio::any_io_executor& ex)
{
    auto st = std::make_shared<downloader_PRIV>();
    boost::asio::execution_context& ctx = boost::asio::query(ex, boost::asio::execution::context);
    boost::asio::use_service<DownloadService>(ctx);
    st->executor = ex;
    st->ctx_words = weak_executor_PRIV::get_state(ctx);
    return st;
}

} // namespace

downloader::downloader(const boost::asio::any_io_executor& executor, std::string&& url)
    : _p(make_state(executor)), _f(_p.get())
{
    _p->items.resize(1);
    _p->items[0].ref = CurlThread::current().request(url, _p, 0, nullptr);
    _p->do_check();
}

downloader::downloader(const boost::asio::any_io_executor& executor,
                       const std::vector<std::string>& urls)
    : _p(make_state(executor)), _f(_p.get())
{
    // Sized before the first registration: the transfer thread may complete an item while the
    // later ones are still being registered.
    _p->items.resize(urls.size());
    CurlThread& ct = CurlThread::current();
    try {
        for (std::size_t i = 0; i < urls.size(); ++i)
            _p->items[i].ref = ct.request(urls[i], _p, static_cast<std::uint32_t>(i), &urls);
    } catch (...) {
        _p->announced.clear();
        throw;
    }
    // The set holds views into the caller's list, which may go away after this.
    _p->announced.clear();
    _p->do_check();
}

downloader::~downloader() = default;

downloader_PRIV::~downloader_PRIV()
{
    cur_op.reset();
    items.clear();
    if (ctx_words)
        weak_executor_PRIV::release(ctx_words);
}

// The caller holds mutex. Each item counts up to 1001, the value set when it finishes, and the
// total is 1001 only once all items have finished. With three items, one finished and one at 500,
// it is 1501 * 1000 / 3003 = 499. An empty list returns 1001 before the division could see a zero.
int downloader_PRIV::progress_locked() const
{
    if (finished == items.size())
        return 1001;
    return static_cast<int>(std::int64_t{progress_sum} * 1000 /
                            (static_cast<std::int64_t>(items.size()) * 1001));
}

void downloader_PRIV::append_done(std::uint32_t index)
{
    items[index].next = 0;
    if (done_tail == 0)
        done_head.store(index + 1, std::memory_order_release);
    else
        items[done_tail - 1].next = index + 1;
    done_tail = index + 1;
}

// The handler is posted and never runs inside this call, so neither do_wait nor do_post can be
// re-entered from it. Both call this after giving up mutex.
void downloader_PRIV::complete(std::unique_ptr<downloader::WaitOp> op, std::error_code ec,
                               int progress)
{
    // Queued only while the executor's context is open; after its shutdown the op is dropped.
    weak_executor_PRIV::run_entered(ctx_words, [&] {
        future_PRIV::post_never_inline(executor, [op = std::move(op), ec, progress]() mutable {
            (*op)(ec, progress);
            op.reset();
        });
    });
}

void downloader_PRIV::do_check()
{
    // files_mutex is taken before mutex. Code that needs both at once must keep this order, or two
    // threads could block each other; do_get avoids the question by holding them one after the
    // other.
    std::lock_guard files(CurlThread::current().files_mutex);
    std::lock_guard lk(mutex);
    for (std::uint32_t i = 0; i < items.size(); ++i) {
        Item& it = items[i];
        CacheFile* f = it.ref.file();
        // A progress other than 0 means that the item has been reported on already, possibly by
        // do_post from the transfer thread while others were being registered. Skipping it keeps
        // it from being queued and counted twice.
        if (it.progress != 0 || !f || f->state != CacheFile::Done)
            continue;
        pending = true;
        progress_sum += 1001 - it.progress;
        it.progress = 1001;
        it.ok = true;
        append_done(i);
        ++finished;
        ready.store(true, std::memory_order_release);
        print("do_check: ", i, ' ', f->data ? 1 : 0);
    }
}

// Marks one item as finished, whether it succeeded or failed. A stored wait is taken out and
// completed with this result; without one, pending and error keep the news for the next do_wait.
// The progress is computed under the lock, together with the counters it depends on.
void downloader_PRIV::do_post(std::error_code ec, std::uint32_t index, bool has_data)
{
    std::unique_ptr<downloader::WaitOp> op;
    int progress;
    {
        std::lock_guard lk(mutex);
        op = std::move(cur_op);
        if (!op) {
            error = ec;
            pending = true;
        } else {
            pending = false;
        }
        Item& it = items[index];
        progress_sum += 1001 - it.progress;
        it.progress = 1001;
        it.ok = !ec;
        append_done(index);
        print("do_post: ", index, ' ', has_data ? 1 : 0);
        ready.store(true, std::memory_order_release);
        ++finished;
        progress = progress_locked();
    }
    if (op)
        complete(std::move(op), ec, progress);
}

// If something finished since the last wait, this wait completes at once with the saved error, and
// a single wait covers however many items finished meanwhile. Otherwise the op is stored for
// do_post to take. Only one op can be stored; a second one throws std::logic_error.
void downloader::do_wait(downloader_PRIV* st, std::unique_ptr<WaitOp> op)
{
    std::unique_lock lk(st->mutex);
    if (st->pending) {
        st->pending = false;
        st->ready.store(true, std::memory_order_release);
        std::error_code ec = st->error;
        int progress = st->progress_locked();
        lk.unlock();
        st->complete(std::move(op), ec, progress);
        return;
    }
    if (st->cur_op)
        throw std::logic_error("downloader: a wait is already stored");
    st->ready.store(false, std::memory_order_release);
    st->cur_op = std::move(op);
}

// Takes the oldest finished item off the queue and returns its data and its index in the URL list.
// At least one finished item must be queued. The buffer is null when the download failed or the
// file has no data, so the index is the only thing that is set in every case.
std::pair<std::unique_ptr<Streambuf>, int> downloader::do_get() const
{
    std::uint32_t a;
    bool ok;
    FileRef ref;
    {
        std::lock_guard lk(_p->mutex);
        a = _p->done_head.load(std::memory_order_relaxed);
        vorn_assert(a != 0);
        downloader_PRIV::Item& it = _p->items[a - 1];
        std::uint32_t next = it.next;
        _p->done_head.store(next, std::memory_order_release);
        // append_done recognises an empty queue by done_tail, so it must be reset along with the
        // head.
        if (next == 0)
            _p->done_tail = 0;
        ok = it.ok;
        // The reference leaves the item while mutex is held; the file is then read under its
        // owner's files_mutex alone.
        ref = std::move(it.ref);
    }
    mem_file data;
    if (ok && ref.file()) {
        std::lock_guard lk(ref.file()->owner.files_mutex);
        data = ref.file()->data;
    }
    ref.release();
    std::unique_ptr<Streambuf> sb;
    if (data)
        sb = make_streambuf(std::move(data));
    return {std::move(sb), static_cast<int>(a - 1)};
}

void downloader::update_login(boost::asio::execution_context& ctx, std::string&& user,
                              std::string&& password)
{
    boost::asio::use_service<DownloadService>(ctx);
    CurlThread::current().update_login(std::move(user), std::move(password));
}

// The path is stored in the CurlThread object, not in ctx, which only gets its DownloadService
// here. limits_mutex guards the write, as it does for the login timeout.
void downloader::set_ca_file(boost::asio::execution_context& ctx, std::string path)
{
    boost::asio::use_service<DownloadService>(ctx);
    CurlThread& t = CurlThread::current();
    std::lock_guard lk(t.limits_mutex);
    t.ca_file = std::move(path);
}

void downloader::set_login_timeout(boost::asio::execution_context& ctx,
                                   std::chrono::milliseconds timeout)
{
    boost::asio::use_service<DownloadService>(ctx);
    CurlThread& t = CurlThread::current();
    std::lock_guard lk(t.limits_mutex);
    t.login_timeout = timeout;
}

void downloader::when_idle(std::string&& url)
{
    CurlThread::current().when_idle(url);
}

} // namespace vorn
