// A TLS connection that speaks the system's own message framing, and the handles through which
// clients and the server hold one. The object itself is vorn/detail/connection.hh.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

namespace vorn {

class connection {
public:
    class impl;
    struct msg_hdr_in;
    // The server's reply header under construction (vorn/detail/connection.hh).
    class msg_hdr;
};

// A received header. The line lies in the connection's receive buffer with its line feed
// replaced by NUL; the record is valid only while the receiving callback runs.
struct connection::msg_hdr_in {
    const char* ptr = nullptr;
    std::uint64_t len = 0;      // line length without the line feed
    std::uint64_t cmd_end = 0;  // length of the command word
    std::uint64_t args_pos = 0; // first argument byte; len when there are none
    std::uint32_t has_data = 0; // 1 when a short string or a body follows
    std::uint16_t tag = 0;
    std::uint16_t str_len = 0;
    std::uint64_t size = 0; // short-string length or announced body size

    // Splits the line [first, end) into command word and arguments; false when the line is
    // not a header line. An empty line is accepted (a heartbeat).
    static bool parse(msg_hdr_in& h, char* first, char* end);

    // The command word equals word exactly.
    bool is(const char* word) const;

    std::string_view line() const { return {ptr, static_cast<std::size_t>(len)}; }
    std::string_view word() const { return {ptr, static_cast<std::size_t>(cmd_end)}; }
    std::string_view args() const
    {
        return {ptr + args_pos, static_cast<std::size_t>(len - args_pos)};
    }
};

// Failures of the framing that a peer can cause. Each ends the connection; the waiting ops get
// the code, whose message is the text below.
enum class connection_errc {
    line_too_long = 1,
    fail_to_parse,
    fail_to_parse2,
    unknown_type,
    unknown_state,
    unknown_char,
    marked_header,
    unexpected_chunk,
    header_in_body,
};

const boost::system::error_category& connection_category() noexcept;

inline boost::system::error_code make_error_code(connection_errc e) noexcept
{
    return {static_cast<int>(e), connection_category()};
}

namespace connection_PRIV {
void add_ref(connection::impl*) noexcept;
void release(connection::impl*) noexcept;

// A counted reference to a connection. Copies take a reference of their own; the last one to go
// frees the connection, or lets its running loops free it when they end.
class counted_ref {
public:
    counted_ref() = default;
    // Adopts a reference the caller already holds (the one a new connection is created with).
    explicit counted_ref(connection::impl* p) noexcept : _p(p) {}
    counted_ref(const counted_ref& o) noexcept : _p(o._p)
    {
        if (_p)
            add_ref(_p);
    }
    counted_ref(counted_ref&& o) noexcept : _p(std::exchange(o._p, nullptr)) {}
    counted_ref& operator=(counted_ref o) noexcept
    {
        std::swap(_p, o._p);
        return *this;
    }
    ~counted_ref()
    {
        if (_p)
            release(_p);
    }

    connection::impl* get() const noexcept { return _p; }
    connection::impl* operator->() const noexcept { return _p; }
    explicit operator bool() const noexcept { return _p != nullptr; }
    void reset() noexcept { counted_ref().swap(*this); }
    void swap(counted_ref& o) noexcept { std::swap(_p, o._p); }

private:
    connection::impl* _p = nullptr;
};
} // namespace connection_PRIV

// The client's handle of a connection, passed to every client call.
class client_end : public connection_PRIV::counted_ref {
public:
    using counted_ref::counted_ref;
};

// The server's handle of a connection.
class server_end : public connection_PRIV::counted_ref {
public:
    using counted_ref::counted_ref;
};

} // namespace vorn

template <>
struct boost::system::is_error_code_enum<vorn::connection_errc> : std::true_type {
};
