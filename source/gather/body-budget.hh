// A bound on the bytes that request bodies hold in memory at once, shared by all connections.
// A request reserves what its body may take before the body is read; one that does not fit waits,
// and its body stays unread (in the client and the socket) until earlier ones let go. Waiters are
// served in arrival order, so a large body is not passed over by a stream of small ones.
//
// Threads: reservations are made on the io_context thread; a hold may be released on any thread.
// Waiters run on the executor they gave.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vorn {

class body_budget : public std::enable_shared_from_this<body_budget> {
public:
    // Bytes reserved by one request; given back when destroyed.
    class hold {
    public:
        hold() = default;
        hold(hold&& o) noexcept : _b(std::move(o._b)), _bytes(std::exchange(o._bytes, 0)) {}
        hold& operator=(hold&& o) noexcept
        {
            hold(std::move(o)).swap(*this);
            return *this;
        }
        ~hold();
        void swap(hold& o) noexcept
        {
            std::swap(_b, o._b);
            std::swap(_bytes, o._bytes);
        }
        // Gives back what is held beyond bytes at once (waiters that now fit are woken); a
        // hold never grows.
        void shrink_to(std::uint64_t bytes);

    private:
        friend class body_budget;
        hold(std::shared_ptr<body_budget> b, std::uint64_t bytes) : _b(std::move(b)), _bytes(bytes)
        {
        }
        std::shared_ptr<body_budget> _b;
        std::uint64_t _bytes = 0;
    };
    using waiter = std::function<void(hold)>;

    explicit body_budget(std::uint64_t limit) : _limit(limit) {}

    std::uint64_t limit() const { return _limit; }
    // Calls go with a hold of bytes (at most limit()): at once when they fit and nobody waits,
    // else posted to ex when they do.
    void acquire(std::uint64_t bytes, boost::asio::any_io_executor ex, waiter go);
    // Bytes held, and requests waiting for room.
    std::uint64_t in_use() const;
    std::size_t waiting() const;
    // Drops the waiters; later releases wake nobody. For the end of the server's run, when
    // nothing may be posted to its event loop any more.
    void close();

private:
    void release(std::uint64_t bytes);

    struct pending {
        std::uint64_t bytes;
        boost::asio::any_io_executor ex;
        waiter go;
    };
    const std::uint64_t _limit;
    mutable std::mutex _mtx;
    std::uint64_t _used = 0;
    bool _closed = false;
    std::deque<pending> _queue;
};

} // namespace vorn
