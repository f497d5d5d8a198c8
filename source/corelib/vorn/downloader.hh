// vorn::downloader: fetches one file, or an ordered list of files, named by file:, http: or
// https: URLs into memory, and hands each finished file to its owner as an input stream buffer.
//
// Every downloader of the process shares one transfer thread and its in-memory cache of files
// (keyed by the URL without user and password). The owner registers one wait at a time with
// async_wait; the wait runs on the downloader's executor with an error code and the progress in
// per mille (1001 once every file has finished), and the owner then takes the finished files with
// get(), oldest first. A failed file comes back as an empty stream buffer with its index, and the
// completion that announced it carries std::io_errc::stream.
//
// Credentials go only to https: origins, through HTTP basic authentication, and only to the
// origin they were given for. After a refused login the transfer waits (without holding up any
// other transfer) for update_login, and fails when none comes in time.
#pragma once

#include "vorn/asio.hh"
#include "vorn/detail/cb-wrapper.hh"
#include "vorn/streambuf.hh"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vorn {

// The categories in which libcurl's easy (CURLcode) and multi (CURLMcode) codes travel.
const std::error_category& curl_easy_category() noexcept;
const std::error_category& curl_multi_category() noexcept;

// The two words of a downloader's state that the inline get() reads.
struct downloader_flags {
    // A result may be taken: set with every delivered or pending completion, cleared when a
    // wait is stored.
    std::atomic<bool> ready{false};
    // Head of the queue of finished items not yet taken: index + 1; 0 when empty.
    std::atomic<std::uint32_t> done_head{0};
};

class downloader_PRIV;

class downloader {
public:
    // Called once with (error, progress), or destroyed uncalled with the downloader.
    struct WaitOp : cb_wrapper_PRIV::add<cb_wrapper_PRIV::uniq, std::error_code, int> {};

    // Both constructors queue their URLs at once. Throws std::runtime_error "curl_url_set err"
    // for a URL that is not a valid file:, http: or https: URL, std::system_error in
    // curl_easy_category when libcurl cannot be initialised.
    downloader(const boost::asio::any_io_executor& executor, std::string&& url);
    // One item per URL, the index being its position; later URLs of the same origin are
    // announced to the server with the first request ("VornWillGet" headers).
    downloader(const boost::asio::any_io_executor& executor, const std::vector<std::string>& urls);
    downloader(const downloader&) = delete;
    downloader& operator=(const downloader&) = delete;
    // A stored wait is destroyed uncalled; files not taken are released.
    ~downloader();

    // fn(std::error_code, int) runs on the executor when a file has finished (at once, if one
    // finished while no wait was stored). One wait at a time: a second one while the first is
    // stored throws std::logic_error.
    template <class Fn>
    void async_wait(Fn&& fn)
    {
        do_wait(_p.get(), make_op<WaitOp>([f = std::forward<Fn>(fn)](WaitOp&, std::error_code ec,
                                                                     int progress) mutable {
                    f(ec, progress);
                }));
    }
    static void do_wait(downloader_PRIV* state, std::unique_ptr<WaitOp> op);

    // The oldest finished item: its data (empty when the file failed) and its index; (empty, 0)
    // when none is queued. Throws std::future_error (broken promise) before any completion.
    std::pair<std::unique_ptr<Streambuf>, int> get()
    {
        const downloader_flags& f = *_f;
        if (!f.ready.load(std::memory_order_acquire))
            throw std::future_error(std::future_errc::broken_promise);
        if (f.done_head.load(std::memory_order_acquire) == 0)
            return {nullptr, 0};
        return do_get();
    }
    std::pair<std::unique_ptr<Streambuf>, int> do_get() const;

    // Queues new credentials for the transfers whose login was refused (any origin waiting),
    // or for the next refusal when none waits. Starts the process-wide transfer thread on ctx
    // when none runs yet, so that a client may queue its login before its first download.
    static void update_login(boost::asio::execution_context& ctx, std::string&& user,
                             std::string&& password);

    // Certificates (a PEM file) trusted for https besides the system's store; empty: the
    // system's store only. Starts the transfer thread on ctx as update_login does.
    static void set_ca_file(boost::asio::execution_context& ctx, std::string path);

    // How long a transfer whose login was refused waits for update_login before it fails
    // (five minutes unless set); a client that has no credentials to give sets 0, so that a
    // refusal fails at once. Starts the transfer thread on ctx as update_login does.
    static void set_login_timeout(boost::asio::execution_context& ctx,
                                  std::chrono::milliseconds timeout);

    // Registers the URL's cache file and queues it for pre-downloading. Only while some
    // execution context holds a downloader service (a downloader was made on it).
    static void when_idle(std::string&& url);

private:
    std::shared_ptr<downloader_PRIV> _p;
    const downloader_flags* _f; // the same state
};

} // namespace vorn
