// The server's listening sockets.
#include "vorn/acceptor.hh"

#include "vorn/print.hh"

namespace vorn {

using error_code = boost::system::error_code;
using tcp = boost::asio::ip::tcp;

Acceptor::Acceptor(const boost::asio::any_io_executor& ex) : _executor(ex) {}

// Operations still waiting are destroyed without being called; close() is what answers waiting
// accepts.
Acceptor::~Acceptor()
{
    _listen_op.reset();
    _ready.clear();
    _acc_ops.clear();
    _idle.clear();
    _backoff.reset();
    _acceptors.clear();
    _addrs.clear();
}

// Opens, binds and listens on one endpoint, stopping at the first step that fails. ec is
// overwritten on each call, so after several calls it tells only how the last one ended.
void Acceptor::try_addr(const tcp::endpoint& ep, error_code& ec)
{
    auto acc = std::make_unique<tcp::acceptor>(_executor);
    acc->open(ep.address().is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec)
        acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acc->bind(ep, ec);
    if (!ec)
        acc->listen(_backlog, ec);
    if (ec) {
        // A separate code for close keeps the original failure in ec for the message and the
        // caller.
        error_code ignored;
        acc->close(ignored);
        print("listen error: ", ec.message());
        return;
    }
    _acceptors.push_back(std::move(acc));
    // _idle lists the indexes of listeners with no accept outstanding. A new listener starts there
    // and accepts nothing until do_accept arms it.
    _idle.push_back(_acceptors.size() - 1);
    ++_nlisten;
}

// Uses up _addrs: literal IP addresses are bound at once, host names are resolved first and
// finished in on_resolved. Outcomes known here are posted, so op never runs inside this call.
void Acceptor::do_listen(std::unique_ptr<AsyncOp>&& op)
{
    if (_addrs.empty()) {
        boost::asio::post(_executor,
                          [op = std::move(op)]() mutable { (*op)(boost::asio::error::not_found); });
        return;
    }
    _naddrs = _addrs.size();
    std::vector<addr> names;
    error_code status;
    while (!_addrs.empty()) {
        addr a = std::move(_addrs.front());
        _addrs.pop_front();
        error_code perr;
        auto ip = boost::asio::ip::make_address(a.host, perr);
        if (!perr)
            try_addr(tcp::endpoint(ip, a.port), status);
        else
            names.push_back(std::move(a));
    }
    if (names.empty()) {
        // One working listener is enough for success. Otherwise a single address reports its own
        // error, such as address in use, while several failing addresses give not_found.
        error_code result = _nlisten > 0  ? error_code()
                            : _naddrs > 1 ? error_code(boost::asio::error::not_found)
                                          : status;
        boost::asio::post(_executor, [op = std::move(op), result]() mutable { (*op)(result); });
        return;
    }
    _nresolve = names.size();
    auto resolver = std::make_shared<tcp::resolver>(_executor);
    for (auto& a : names) {
        // The service "0" is a filler; the port captured here replaces it in on_resolved.
        // Capturing the resolver keeps it alive until its last answer.
        resolver->async_resolve(
            a.host, "0", tcp::resolver::flags(),
            [this, resolver, port = a.port](const error_code& ec,
                                            const tcp::resolver::results_type& results) {
                on_resolved(port, ec, results);
            });
    }
    _listen_op = std::move(op);
}

void Acceptor::on_resolved(std::uint16_t port, const error_code& ec,
                           const tcp::resolver::results_type& results)
{
    --_nresolve;
    error_code status = ec;
    std::size_t n = 0;
    if (status) {
        print("resolve error: ", status.message());
    } else {
        for (const auto& r : results)
            try_addr(tcp::endpoint(r.endpoint().address(), port), status);
        n = results.size();
    }
    // Only the last name to be answered completes the listen, so its result takes in the sockets
    // opened for all the others.
    if (_nresolve > 0)
        return;
    auto op = std::move(_listen_op);
    if (!op)
        return;
    error_code result = _nlisten > 0             ? error_code()
                        : (_naddrs > 1 || n > 1) ? error_code(boost::asio::error::not_found)
                                                 : status;
    (*op)(result);
}

// Serves a connection accepted earlier if there is one, and otherwise queues op. Connections in
// _ready and operations in _acc_ops never wait at the same time, because each side looks at the
// other before queuing.
void Acceptor::do_accept(std::unique_ptr<AccOp>&& op)
{
    if (!_ready.empty()) {
        ready_conn c = std::move(_ready.front());
        _ready.pop_front();
        boost::asio::post(_executor,
                          [op = std::move(op), ec = c.ec, sock = std::move(c.sock)]() mutable {
                              (*op)(ec, std::move(sock));
                          });
        return;
    }
    if (_acceptors.empty()) {
        boost::asio::post(_executor, [op = std::move(op), ex = _executor]() mutable {
            (*op)(boost::asio::error::not_found, tcp::socket(ex));
        });
        return;
    }
    // Arms every idle listener, even for one op. With two listeners, the first connection answers
    // op and a second one goes to _ready for the next call.
    arm_idle();
    _acc_ops.push_back(std::move(op));
}

void Acceptor::arm_idle()
{
    while (!_idle.empty()) {
        std::size_t i = _idle.front();
        // Taking the index out before arming keeps a listener from having two accepts outstanding.
        _idle.pop_front();
        arm(i);
    }
}

void Acceptor::arm(std::size_t i)
{
    _acceptors[i]->async_accept(_executor, [this, i](const error_code& ec, tcp::socket sock) {
        on_accept(i, ec, std::move(sock));
    });
}

void Acceptor::on_accept(std::size_t i, const error_code& ec, tcp::socket&& sock)
{
    // The listener counts as idle again from here. The branches that re-arm it at once undo this
    // with pop_back, which is right only while nothing else has been pushed in between.
    _idle.push_back(i);
    if (ec) {
        print("Listener: ", ec.message());
        // Keep serving the waiting ops instead of going deaf; when the process ran out of file
        // descriptors, give it a moment before trying again.
        if (ec == boost::asio::error::operation_aborted || _acc_ops.empty() ||
            i >= _acceptors.size())
            return;
        if (ec == boost::asio::error::no_descriptors ||
            ec == boost::system::errc::too_many_files_open_in_system) {
            if (!_backoff)
                _backoff = std::make_unique<boost::asio::steady_timer>(_executor);
            // The failed listener stays in _idle during the wait. A new expiry cancels an earlier
            // wait, whose handler then sees an error and does nothing, so the last timer re-arms
            // all idle listeners together.
            _backoff->expires_after(std::chrono::milliseconds(100));
            _backoff->async_wait([this](const error_code& e) {
                if (!e && !_acc_ops.empty() && !_acceptors.empty())
                    arm_idle();
            });
            return;
        }
        _idle.pop_back();
        arm(i);
        return;
    }
    if (!_acc_ops.empty()) {
        // op leaves the queue and the listener is re-armed before op is called, so op finds
        // consistent state if it asks for another accept.
        auto op = std::move(_acc_ops.front());
        _acc_ops.pop_front();
        // More ops wait than listeners accept: keep this one accepting for them.
        if (!_acc_ops.empty() && i < _acceptors.size()) {
            _idle.pop_back();
            arm(i);
        }
        (*op)(ec, std::move(sock));
        return;
    }
    _ready.push_back({ec, std::move(sock)});
}

// Connections already in _ready are kept, and do_accept still hands them out afterwards. Closing a
// listener ends its outstanding accept with operation_aborted, which on_accept does not retry.
void Acceptor::close()
{
    while (!_acc_ops.empty()) {
        auto op = std::move(_acc_ops.front());
        _acc_ops.pop_front();
        boost::asio::post(_executor, [op = std::move(op), ex = _executor]() mutable {
            (*op)(boost::asio::error::operation_aborted, tcp::socket(ex));
        });
    }
    _idle.clear();
    if (_backoff)
        _backoff->cancel();
    while (!_acceptors.empty()) {
        auto acc = std::move(_acceptors.back());
        // Removed from the list before closing, so a listener whose close throws is not left
        // behind in it.
        _acceptors.pop_back();
        error_code ec;
        acc->close(ec);
        if (ec)
            throw boost::system::system_error(ec);
    }
}

std::vector<tcp::endpoint> Acceptor::local_endpoints() const
{
    std::vector<tcp::endpoint> eps;
    for (const auto& a : _acceptors) {
        error_code ec;
        // A failed query adds a default endpoint instead of throwing, so the result keeps one
        // entry per listener, in order.
        eps.push_back(a->local_endpoint(ec));
    }
    return eps;
}

} // namespace vorn
