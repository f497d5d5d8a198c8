#include "vorn/stop-signal.hh"

#include "vorn/print.hh"

#include <csignal>
#include <iostream>

namespace vorn {

stop_signal::stop_signal() = default;

stop_signal::~stop_signal()
{
    if (thread.joinable())
        stop();
}

void stop_signal::start()
{
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (!ec)
        signals.add(SIGTERM, ec);
    if (ec)
        throw boost::system::system_error(ec, "add");
    arm();
    thread = std::thread([this] { ctx.run(); });
}

void stop_signal::arm()
{
    signals.async_wait([this](const boost::system::error_code& ec, int n) { on_signal(ec, n); });
}

void stop_signal::stop()
{
    boost::asio::post(ctx, [this] {
        boost::system::error_code ec;
        signals.cancel(ec);
        if (ec)
            std::cerr << "failed to cancel signal wait: " << ec.message() << "\n";
    });
    if (thread.joinable())
        thread.join();
}

void stop_signal::on_signal(const boost::system::error_code& ec, int signal_number)
{
    if (ec) {
        if (ec != boost::asio::error::operation_aborted)
            std::cerr << "failed to wait signal: " << ec.message() << "\n";
        return;
    }
    print("sig: ", signal_number);
    if (signal_number == SIGINT) {
        auto now = std::chrono::steady_clock::now();
        if (stop_state.load() == 0) {
            stop_state.store(1);
            cb(1);
        } else if (now - last_sigint < std::chrono::seconds(2)) {
            stop_state.store(2);
            cb(2);
            return;
        }
        last_sigint = now;
        arm();
        return;
    }
    stop_state.store(2);
    cb(2);
}

} // namespace vorn
