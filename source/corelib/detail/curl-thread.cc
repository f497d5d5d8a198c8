// The transfer thread: its queues, the loop that drives libcurl, the classification of finished
// transfers and the eviction of the cache.
#include "curl-thread.hh"

#include "curl-transfer.hh"
#include "vorn/detail/curl-url.hh"
#include "vorn/print.hh"

#include <algorithm>
#include <curl/curl.h>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace vorn {

namespace {

// Turns a failed multi call into an exception, which ends the current run() and reaches
// thread_main.
void check_multi(CURLMcode rc)
{
    if (rc != CURLM_OK)
        throw std::system_error(rc, curl_multi_category());
}

} // namespace

// Paired with curl_global_cleanup in the destructor. If this throws, the object was never built
// and the destructor does not run.
CurlThread::CurlThread()
{
    CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK)
        throw std::system_error(rc, curl_easy_category());
}

// The order matters: the thread must be gone before the files its transfers point to are cleared,
// and libcurl's global state goes last.
CurlThread::~CurlThread()
{
    stop_and_join();
    {
        std::lock_guard lk(files_mutex);
        files.clear();
        cached_bytes = 0;
    }
    curl_global_cleanup();
}

// Steady clock, so that a change of the system time cannot upset the order of last_access which
// evict sorts by.
std::int64_t CurlThread::now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void CurlThread::start()
{
    _thread = std::thread([this] { thread_main(); });
}

void CurlThread::stop_and_join()
{
    {
        std::lock_guard lk(_input_mutex);
        // Set under the mutex so that a loop about to sleep cannot miss it. The joinable test
        // below makes a call before start, or a second call, harmless.
        _stop = true;
        wake_locked();
    }
    if (_thread.joinable())
        _thread.join();
}

// The caller holds _input_mutex. The loop may be asleep on the condition variable or inside
// curl_multi_poll, so both are woken, and _new_input remembers the event if it is in neither.
// _wake_multi is null while there is no multi handle.
void CurlThread::wake_locked()
{
    _new_input = true;
    _input_cv.notify_one();
    if (_wake_multi)
        curl_multi_wakeup(static_cast<CURLM*>(_wake_multi));
}

void CurlThread::thread_main()
{
    print(1, "Cache thread started");
    // run() returns normally only when asked to stop. After an exception the next round builds a
    // new multi handle; the queues are members and keep their entries.
    for (;;) {
        try {
            run();
            print(1, "Cache thread finished");
            return;
        } catch (const std::exception& e) {
            print("Cache thread error: ", e.what());
        }
        // The failed turn has completed its transfers as failed. Later requests are served by a
        // new turn of the loop after a pause, so that a lasting fault does not spin.
        std::unique_lock lk(_input_mutex);
        // The predicate looks at _stop alone, so new requests do not cut the pause short.
        if (_input_cv.wait_for(lk, std::chrono::seconds(1), [this] { return _stop; }))
            return;
    }
}

// Registers the caller with the file and then queues the URL for the loop. files_mutex is released
// before _input_mutex is taken, because run() takes them nested in the opposite order and nesting
// them here could deadlock.
FileRef CurlThread::request(std::string_view url, const std::shared_ptr<downloader_PRIV>& state,
                            std::uint32_t index, const std::vector<std::string>* list)
{
    curl_url_PRIV::url_keys keys = curl_url_PRIV::parse_url(url);
    FileRef ref;
    {
        std::lock_guard lk(files_mutex);
        auto it = files.find(keys.cache_key);
        if (it == files.end())
            it = files.emplace(keys.cache_key, std::make_unique<CacheFile>(*this)).first;
        CacheFile* f = it->second.get();
        // Counts the caller's interest. run() compares this count with 1 to see whether anyone
        // besides the transfer still wants the file.
        ++f->refc;
        f->last_access = now_us();
        // A finished file needs neither a waiter nor a transfer; the 0 takes the place of the
        // waiter number, which starts at 1.
        if (f->state == CacheFile::Done)
            return FileRef(f, 0);
        f->downloaders.push_back(WaiterEntry{state, index});
        ref = FileRef(f, static_cast<std::uint32_t>(f->downloaders.size()));
        // Tells the server which files of the list will be asked for next. A transfer that is
        // already running has been set up, so lines added now would come too late.
        if (list && f->state != CacheFile::Downloading) {
            for (std::size_t j = index + 1; j < list->size(); ++j) {
                std::string_view other = (*list)[j];
                // Each URL is announced once per downloader, even though a request is made for
                // each list entry.
                if (!state->announced.insert(other).second)
                    continue;
                curl_url_PRIV::url_keys ok = curl_url_PRIV::parse_url(other);
                if (ok.origin_key != keys.origin_key) {
                    // Taken back out so that a later request to that URL's own origin can still
                    // announce it.
                    state->announced.erase(other);
                    continue;
                }
                std::string line = "VornWillGet: ";
                line += curl_url_PRIV::relative_ref(keys.path, ok.path);
                if (!ok.query.empty())
                    line.append("?").append(ok.query);
                if (!ok.fragment.empty())
                    line.append("#").append(ok.fragment);
                // On failure curl_slist_append returns null and leaves the old list intact, so
                // f->headers is replaced only after the check.
                curl_slist* h = curl_slist_append(f->headers, line.c_str());
                if (!h)
                    throw std::bad_alloc();
                f->headers = h;
            }
        }
    }
    std::lock_guard lk(_input_mutex);
    _demand.emplace_back(url);
    wake_locked();
    return ref;
}

// Asks for a download without registering a waiter or taking a reference. run() therefore treats
// its transfer as optional and starts it only when no wanted transfer is active.
void CurlThread::when_idle(std::string_view url)
{
    std::string key = curl_url_PRIV::cache_key(url);
    {
        std::lock_guard lk(files_mutex);
        auto it = files.find(key);
        if (it != files.end()) {
            it->second->last_access = now_us();
            if (it->second->state == CacheFile::Done)
                return;
        } else {
            // The entry must exist by the time the loop takes the URL from _predl, since the loop
            // skips URLs without one.
            files.emplace(key, std::make_unique<CacheFile>(*this)).first->second->last_access =
                now_us();
        }
    }
    std::lock_guard lk(_input_mutex);
    _predl.emplace_back(url);
    wake_locked();
}

void CurlThread::update_login(std::string&& user, std::string&& password)
{
    {
        std::lock_guard lk(_logins_mutex);
        // No origin is named here. The update goes to the origin of the refusal that picks it up,
        // and the increment changes that origin's generation, by which waiting transfers notice
        // the new credentials.
        _login_updates.push_back(LoginUpdate{std::move(user), std::move(password), 1});
    }
    // Wakes the loop so that transfers waiting for credentials restart at once.
    std::lock_guard lk(_input_mutex);
    wake_locked();
}

// Called by run() with files_mutex held. Errors end here and fail only this file, so one bad URL
// does not bring down the loop.
void CurlThread::start_transfer(const std::string& url, CacheFile* f)
{
    try {
        if (!f->buffer)
            f->buffer = mutable_mem_file(false);
        auto t = std::make_unique<CurlTransfer>(static_cast<CURLM*>(_multi), url, f);
        // What the file still holds leaves the cache total while it is fetched anew. This follows
        // the construction of the transfer, so a throwing constructor leaves count and state
        // untouched.
        cached_bytes -= static_cast<std::int64_t>(f->data.size());
        // The transfer's own reference, which keeps evict away from the file while it downloads.
        ++f->refc;
        f->state = CacheFile::Downloading;
        _active.push_back(std::move(t));
        // Comes after push_back so that, if it throws, the handler finds the transfer at the end
        // of _active and can finish it properly.
        set_login(*_active.back());
    } catch (const std::exception& e) {
        // A transfer that cannot be set up fails its file; its downloaders learn of it.
        // The queued text may carry a password: show the URL without it.
        std::string shown;
        // The URL may be the very thing that could not be parsed, so making it printable can throw
        // as well.
        try {
            shown = curl_url_PRIV::cache_key(url);
        } catch (const std::exception&) {
            shown = "(unreadable URL)";
        }
        print("Error downloading: ", shown, ": ", e.what());
        // If the transfer got as far as _active, finish completes the file; otherwise the file has
        // to be marked and its waiters told by hand.
        if (!_active.empty() && _active.back()->file == f) {
            std::unique_ptr<CurlTransfer> t = std::move(_active.back());
            _active.pop_back();
            t->finish(false);
        } else {
            f->state = CacheFile::Failed;
            f->notify(std::make_error_code(std::io_errc::stream));
        }
    }
}

// Takes ownership, so the transfer is destroyed on return, after its file has been completed.
void CurlThread::finish_and_delete(std::unique_ptr<CurlTransfer> t, bool success)
{
    t->finish(success);
}

// Each turn picks transfers from the queues under the locks, then releases them to finish
// cancelled transfers, evict and serve login waits, and at last either sleeps or drives libcurl.
// The loop condition expects _input_mutex to be held, so every path to the next turn locks it
// again.
void CurlThread::run()
{
    CURLM* multi = curl_multi_init();
    if (!multi)
        throw std::runtime_error("Failed to init CURL multi handle");
    _multi = multi;
    std::exception_ptr err;
    try {
        // Lives inside the try block, so an exception releases the mutex before the clean-up below
        // locks it again.
        std::unique_lock lck(_input_mutex);
        _wake_multi = multi;
        while (!_stop) {
            // Cleared before the queues are read. Input that arrives after the unlock sets it
            // again, and the sleep further down then ends at once.
            _new_input = false;
            std::uint64_t demand_max, predl_max;
            {
                std::lock_guard lk(limits_mutex);
                demand_max = demand_limit;
                predl_max = predl_limit;
            }
            std::vector<std::unique_ptr<CurlTransfer>> aside, drop;
            {
                std::lock_guard files_lk(files_mutex);
                // Runs from the back so that an erase does not shift entries not yet visited. A
                // count of 1 is the transfer's own reference: it is a pre-download, or its
                // requesters have gone.
                for (std::size_t i = _active.size(); i-- > 0;) {
                    if (_active[i]->file->refc <= 1) {
                        aside.push_back(std::move(_active[i]));
                        _active.erase(_active.begin() + static_cast<std::ptrdiff_t>(i));
                    }
                }
                // Nobody wants the file of a transfer that waits for credentials any more.
                for (std::size_t i = _login_wait.size(); i-- > 0;) {
                    if (_login_wait[i]->file->refc <= 1) {
                        drop.push_back(std::move(_login_wait[i]));
                        _login_wait.erase(_login_wait.begin() + static_cast<std::ptrdiff_t>(i));
                    }
                }
                // Wanted files are served in the order of request, and the transfers set aside do
                // not take up their slots.
                while (!_demand.empty() && _active.size() < demand_max) {
                    std::string url = std::move(_demand.front());
                    _demand.pop_front();
                    auto it = files.find(curl_url_PRIV::cache_key(url));
                    // The requester may have let go of the file, or the entry may be gone, since
                    // the URL was queued.
                    if (it == files.end() || it->second->refc <= 0)
                        continue;
                    CacheFile* f = it->second.get();
                    // Several requests for one file queue its URL several times; only the first
                    // finds a state that needs a transfer.
                    if (f->state == CacheFile::New || f->state == CacheFile::Failed)
                        start_transfer(url, f);
                }
                // With no wanted transfer the ones set aside continue, and further pre-downloads
                // fill the free slots. Otherwise they stay in aside and are cancelled below,
                // leaving the connection to the wanted files.
                if (_active.empty()) {
                    for (auto& t : aside)
                        _active.push_back(std::move(t));
                    aside.clear();
                    while (!_predl.empty() && _active.size() < predl_max) {
                        // Taken from the back, so the latest wish is served first.
                        std::string url = std::move(_predl.back());
                        _predl.pop_back();
                        std::string key = curl_url_PRIV::cache_key(url);
                        auto it = files.find(key);
                        if (it == files.end())
                            continue;
                        CacheFile* f = it->second.get();
                        if (f->state == CacheFile::New || f->state == CacheFile::Failed) {
                            start_transfer(url, f);
                            print("Start pre-downloading ", key);
                        }
                    }
                }
            }
            // The rest of the turn can take long, and request must not block on it.
            lck.unlock();
            for (auto& t : aside)
                finish_and_delete(std::move(t), false);
            for (auto& t : drop)
                finish_and_delete(std::move(t), false);
            evict();
            serve_login_waits();

            if (_active.empty()) {
                // Nothing to drive: sleep until new input, a stop, or a login wait's deadline.
                lck.lock();
                auto woken = [this] { return _stop || _new_input; };
                if (_login_wait.empty()) {
                    _input_cv.wait(lck, woken);
                } else {
                    // Wakes for the earliest deadline; each wait is then judged by
                    // serve_login_waits.
                    auto deadline = _login_wait.front()->login_deadline;
                    for (auto& t : _login_wait)
                        deadline = std::min(deadline, t->login_deadline);
                    _input_cv.wait_until(lck, deadline, woken);
                }
                continue;
            }

            int running = 0;
            check_multi(curl_multi_perform(multi, &running));
            harvest();
            // harvest may have removed the last transfer; then the queues are looked at again
            // without waiting.
            if (!_active.empty()) {
                int timeout_ms = 1000;
                if (!_login_wait.empty()) {
                    auto now = std::chrono::steady_clock::now();
                    for (auto& t : _login_wait) {
                        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        t->login_deadline - now)
                                        .count();
                        // The time can only shrink: with 2500 ms and 250 ms left it goes from 1000
                        // to 1000 to 250. A deadline already past gives 0.
                        timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, timeout_ms));
                    }
                }
                // Returns early when a transfer has something to do or curl_multi_wakeup is
                // called for new input; libcurl's own time-outs shorten the wait.
                check_multi(curl_multi_poll(multi, nullptr, 0, timeout_ms, nullptr));
            }
            lck.lock();
        }
    } catch (...) {
        // Kept until the transfers and the multi handle are cleaned up, then thrown again for
        // thread_main to report.
        err = std::current_exception();
    }
    // Every transfer still running or waiting fails, so that its downloaders are told, and only
    // then does the multi handle go.
    auto fail_all = [this](std::vector<std::unique_ptr<CurlTransfer>>& list) {
        while (!list.empty()) {
            std::unique_ptr<CurlTransfer> t = std::move(list.back());
            list.pop_back();
            try {
                t->finish(false);
            } catch (...) {
                // The file is completed before finish reports the multi handle's error.
            }
        }
    };
    fail_all(_active);
    fail_all(_login_wait);
    {
        std::lock_guard lk(_input_mutex);
        // Under the mutex and before the clean-up, so that wake_locked cannot call
        // curl_multi_wakeup on a freed handle.
        _wake_multi = nullptr;
    }
    _multi = nullptr;
    CURLMcode rc = curl_multi_cleanup(multi);
    // The error that ended the loop takes precedence over one from the clean-up.
    if (err)
        std::rethrow_exception(err);
    check_multi(rc);
}

// Takes each finished transfer from libcurl and decides its fate: a refused login goes to
// handle_unauthorized, anything else leaves _active and is finished as a success or a failure.
void CurlThread::harvest()
{
    CURLM* multi = static_cast<CURLM*>(_multi);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        // The message does not survive the handle's removal: copy what is needed.
        CURL* easy = msg->easy_handle;
        CURLcode result = msg->data.result;
        auto it = std::find_if(_active.begin(), _active.end(),
                               [easy](const auto& t) { return t->easy == easy; });
        if (it == _active.end())
            throw std::runtime_error("Unexpected missing item");
        std::size_t i = static_cast<std::size_t>(it - _active.begin());
        CurlTransfer& t = **it;
        print("msg.data.result: ", static_cast<int>(result));
        bool ok = false;
        if (result == CURLE_LOGIN_DENIED) {
            handle_unauthorized(_active[i]);
            // handle_unauthorized empties the pointer when it finishes the transfer or parks it to
            // wait for a login, and then the slot goes. A pointer still set means the transfer was
            // restarted and stays active.
            if (!_active[i])
                _active.erase(_active.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (result != CURLE_OK) {
            print("Error downloading: ", t.plain_url, ": ", curl_easy_strerror(result),
                  " err: ", t.error_buffer);
        } else {
            long status = 0;
            if (curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
                throw std::runtime_error("unknown response code");
            // A file: URL has no HTTP status, so libcurl's result alone decides.
            if (t.file_scheme) {
                ok = true;
            } else if (status == 401) {
                handle_unauthorized(_active[i]);
                if (!_active[i])
                    _active.erase(_active.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            } else if (status >= 200 && status <= 299) {
                ok = true;
            } else if (status >= 400 && status <= 499) {
                // Fails this file only; the loop goes on.
                print("unhandled http error: ", status);
            } else {
                // 5xx, and 3xx too: a redirect's body is no file of ours.
                print("Error downloading: ", t.plain_url, ": http ", status);
            }
        }
        std::unique_ptr<CurlTransfer> done = std::move(_active[i]);
        _active.erase(_active.begin() + static_cast<std::ptrdiff_t>(i));
        finish_and_delete(std::move(done), ok);
    }
}

void CurlThread::evict()
{
    std::int64_t limit;
    {
        std::lock_guard lk(limits_mutex);
        limit = cache_limit;
    }
    std::lock_guard lk(files_mutex);
    // Going over the limit is tolerated between turns; the cache is trimmed once per turn.
    if (cached_bytes <= limit)
        return;
    std::vector<std::pair<std::int64_t, const std::string*>> candidates;
    for (auto& [key, f] : files) {
        if (f->refc < 0)
            throw std::runtime_error("negative refc???");
        // Files in use are passed over, so the cache can stay above its limit when too much of it
        // is held.
        if (f->refc == 0)
            candidates.emplace_back(f->last_access, &key);
    }
    // Most recent first; the least recently used is taken from the back.
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    // Stops as soon as the total fits: with a limit of 100 and three unused files of 50, removing
    // the oldest gives 100 and ends the loop.
    while (cached_bytes > limit && !candidates.empty()) {
        auto it = files.find(*candidates.back().second);
        // The pointer refers to the key inside the map entry, so it is dropped before erase frees
        // that key.
        candidates.pop_back();
        cached_bytes -= static_cast<std::int64_t>(it->second->data.size());
        files.erase(it);
    }
}

} // namespace vorn
