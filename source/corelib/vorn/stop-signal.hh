// Turns SIGINT and SIGTERM into stop requests on a thread of its own: the first SIGINT asks for
// a graceful stop (level 1), a second SIGINT less than 2 s after the previous one, or any
// SIGTERM, for a forced stop (level 2). The callback runs on that thread and must only hand the
// request over to the thread that does the program's work.
#pragma once

#include "vorn/asio.hh"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace vorn {

class stop_signal {
public:
    stop_signal();
    ~stop_signal();
    stop_signal(const stop_signal&) = delete;
    stop_signal& operator=(const stop_signal&) = delete;

    // Adds SIGINT and SIGTERM, arms the wait and starts the thread. cb must be set. Throws
    // boost::system::system_error ("add") when a signal cannot be added.
    void start();
    // Cancels the wait and joins the thread.
    void stop();
    void on_signal(const boost::system::error_code& ec, int signal_number);

    std::function<void(int)> cb;
    std::thread thread;
    boost::asio::io_context ctx{1};
    boost::asio::signal_set signals{ctx};
    std::chrono::steady_clock::time_point last_sigint{};
    // 0 running, 1 graceful stop requested, 2 forced stop requested; written only on thread.
    std::atomic<int> stop_state{0};

private:
    void arm();
};

} // namespace vorn
