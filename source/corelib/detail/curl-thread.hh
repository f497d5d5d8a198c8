// The process-wide transfer thread: one libcurl multi handle, the queues that feed it, the cache
// of finished files and the credentials per origin.
#pragma once

#include "downloader-priv.hh"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vorn {

struct CurlTransfer;

struct LoginEntry {
    std::string user;
    std::string password;
    std::int32_t generation = 0;
};

struct LoginUpdate {
    std::string user;
    std::string password;
    std::uint32_t increment = 1;
};

class CurlThread {
public:
    CurlThread();
    ~CurlThread();
    CurlThread(const CurlThread&) = delete;
    CurlThread& operator=(const CurlThread&) = delete;

    void start();
    // Sets the stop flag, wakes the thread and joins it.
    void stop_and_join();

    // Registers one URL of a constructing downloader and queues it.
    FileRef request(std::string_view url, const std::shared_ptr<downloader_PRIV>& state,
                    std::uint32_t index, const std::vector<std::string>* list);
    void when_idle(std::string_view url);
    void update_login(std::string&& user, std::string&& password);

    static std::int64_t now_us();

    // The current process-wide object; only while a downloader service exists.
    static CurlThread& current();

    std::recursive_mutex files_mutex;
    // Total size of the data of cache files that are not downloading.
    std::int64_t cached_bytes = 0;
    std::unordered_map<std::string, std::unique_ptr<CacheFile>> files;

    // Limits; tests lower them.
    std::mutex limits_mutex;
    std::int64_t cache_limit = std::int64_t{1} << 30;
    std::uint64_t demand_limit = 2;
    std::uint64_t predl_limit = 0;
    std::chrono::milliseconds login_timeout{300000};
    std::string ca_file; // extra trusted certificates for https (tests)

    // Releases an item's hold (called by FileRef::release).
    void release_ref(CacheFile* file, std::uint32_t pos) noexcept;

private:
    friend struct CurlTransfer;

    void thread_main();
    void run();
    void wake_locked();
    void start_transfer(const std::string& url, CacheFile* file);
    void harvest();
    void evict();
    void finish_and_delete(std::unique_ptr<CurlTransfer> t, bool success);
    void set_login(CurlTransfer& t);
    void handle_unauthorized(std::unique_ptr<CurlTransfer>& t);
    void restart(CurlTransfer& t, const LoginEntry& entry);
    void serve_login_waits();

    std::thread _thread;

    std::vector<LoginUpdate> _login_updates;
    std::unordered_map<std::string, LoginEntry> _logins;
    std::mutex _logins_mutex;

    std::mutex _input_mutex;
    std::condition_variable _input_cv;
    bool _stop = false;
    bool _new_input = false;
    std::deque<std::string> _demand;
    std::deque<std::string> _predl;
    void* _wake_multi = nullptr; // the multi handle while the loop runs (input mutex)

    // Owned by the thread.
    void* _multi = nullptr;
    std::vector<std::unique_ptr<CurlTransfer>> _active;
    std::vector<std::unique_ptr<CurlTransfer>> _login_wait;
};

} // namespace vorn
