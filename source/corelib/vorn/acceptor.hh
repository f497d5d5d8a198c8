// The server's listening sockets: every queued address (and every address a queued host name
// resolves to) becomes a listener, and the connections accepted on all of them come out through
// one queue in the order they complete.
//
// Everything runs on the Acceptor's executor, on one thread; the owner calls close(), lets the
// executor run the resulting completions, and only then destroys the Acceptor.
#pragma once

#include "vorn/asio.hh"
#include "vorn/detail/cb-wrapper.hh"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace vorn {

class Acceptor {
public:
    using error_code = boost::system::error_code;
    using tcp = boost::asio::ip::tcp;

    // Result of a listen request.
    struct AsyncOp : cb_wrapper_PRIV::add<cb_wrapper_PRIV::uniq, const error_code&> {};
    // An accepted connection: on failure a socket that is not open.
    struct AccOp : cb_wrapper_PRIV::add<cb_wrapper_PRIV::uniq, const error_code&, tcp::socket&&> {};

    struct addr {
        std::string host;
        std::uint16_t port;
    };

    explicit Acceptor(const boost::asio::any_io_executor& ex);
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // Queues an address: a numeric IPv4/IPv6 address, a host name, or empty (the loopback
    // addresses).
    void add_address(std::string host, std::uint16_t port) { _addrs.push_back({host, port}); }
    void set_backlog(int backlog) { _backlog = backlog; }

    // Listens on every queued address; the op gets success when at least one listener opened.
    void do_listen(std::unique_ptr<AsyncOp>&& op);
    // Completes the op with the next accepted connection.
    void do_accept(std::unique_ptr<AccOp>&& op);
    // Fails the waiting accept ops with operation_aborted and closes the listeners. Throws
    // boost::system::system_error when a listener cannot be closed.
    void close();
    // Opens one listening socket on the endpoint; ec tells how it went.
    void try_addr(const tcp::endpoint& ep, error_code& ec);

    // The endpoints listened on, in listener order (for owners that listen on port 0).
    std::vector<tcp::endpoint> local_endpoints() const;

    const boost::asio::any_io_executor& get_executor() const { return _executor; }

private:
    struct ready_conn {
        error_code ec;
        tcp::socket sock;
    };
    void arm_idle();
    void arm(std::size_t index);
    void on_accept(std::size_t index, const error_code& ec, tcp::socket&& sock);
    void on_resolved(std::uint16_t port, const error_code& ec,
                     const tcp::resolver::results_type& results);

    boost::asio::any_io_executor _executor;
    std::deque<addr> _addrs;
    std::vector<std::unique_ptr<tcp::acceptor>> _acceptors;
    std::deque<std::size_t> _idle;
    std::deque<std::unique_ptr<AccOp>> _acc_ops;
    std::deque<ready_conn> _ready;
    std::unique_ptr<AsyncOp> _listen_op;
    int _backlog = -1;
    std::uint64_t _nlisten = 0;
    std::uint64_t _nresolve = 0;
    std::uint64_t _naddrs = 0;
    // After an accept failed for want of file descriptors, the idle listeners are re-armed
    // when this timer expires.
    std::unique_ptr<boost::asio::steady_timer> _backoff;
};

} // namespace vorn
