// The connection object: one TLS stream, its send pump, its receive state machine, the client's
// establishment and heartbeat, and the reference word that decides when it is freed.
//
// Threads: every entry point, completion and timer of one connection runs on the executor of
// its stream, one at a time; only the reference word `_refs` is shared with other threads, so a
// handle may be dropped anywhere.
#pragma once

#include "vorn/asio-ssl.hh"
#include "vorn/connection.hh"
#include "vorn/detail/cb-wrapper.hh"
#include "vorn/detail/framing.hh"
#include "vorn/mem-file.hh"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

class connection::impl {
public:
    using error_code = boost::system::error_code;
    using socket_type = boost::asio::ip::tcp::socket;
    using stream_type = boost::asio::ssl::stream<socket_type>;

    enum ConnSt : std::uint32_t {
        ConnStPreCon = 0,
        ConnStPreHs = 1,
        ConnStOk = 2,
        ConnStSd = 3,
        ConnStErr = 5,
    };
    enum ReqSt : std::uint8_t {
        ReqStInit = 0,
        ReqStWait = 1,
        ReqStOpen = 2,
        ReqStLast = 3,
        ReqStDone = 4,
    };
    // States of the receive machine (pump_recv). The numbers are the ones the machine has always
    // used, so a state read in a debugger or a core dump keeps its meaning; 16 to 18 are unused
    // and refused like the reserved items.
    enum class RecvSt : std::int32_t {
        Reset = 0,       // empty the buffer
        ReadFirst = 1,   // read the first bytes of the next item
        Item = 2,        // look at the byte that begins an item
        ReadLine = 3,    // read more of a header line that has no line feed yet
        LineDone = 4,    // a header line is parsed; look at what follows it
        ReadTerm = 5,    // read the terminator of a line that ended the buffer
        Term = 6,        // look at the terminator's type byte
        TermHdr = 7,     // a header-only terminator is in the buffer
        TermStr = 8,     // a short-string terminator is in the buffer
        TermBody = 9,    // a body terminator is in the buffer
        DeliverHdr = 10, // hand the header to its receiver
        ChunkData = 11,  // hand bytes of the current chunk (or short string) to the body reader
        ReadDone = 12,   // the body reader got its bytes: complete it or wait for more
        ChunkHead = 13,  // a chunk head is in the buffer
        ReservedE = 14,  // a reserved 0xE0 item is in the buffer
        ReservedD = 15,  // a reserved 0xD0 item is in the buffer
        Consumed = 19,   // an item is consumed: make room, then the next one
        Idle = 20,       // between items: go on only while someone waits
    };
    // What a queued send op writes; the numbers are kept like those of the receive states.
    enum class SendKind : std::uint32_t {
        Hdr = 0,      // a header-only message
        HdrStr = 1,   // a header and its short string, in one write
        HdrBody = 2,  // a header announcing a body; its chunks come as Chunk ops
        HdrWhole = 3, // a header announcing a body, the body's chunks and its end, in one write
        Chunk = 4,    // a piece of a body, written in chunks of at most MAX_CHUNK bytes
    };

    static constexpr unsigned BIT_COUNT = 8;
    static constexpr std::uint32_t RefsClosing = 0x01;
    static constexpr std::uint32_t RefsTimerInit = 0x02;
    static constexpr std::uint32_t RefsInCall = 0x08;
    static constexpr std::uint32_t RefsTimerLoop = 0x20;
    static constexpr std::uint32_t RefsSendLoop = 0x40;
    static constexpr std::uint32_t RefsRecvLoop = 0x80;
    static constexpr std::uint32_t RefsLoops = RefsTimerLoop | RefsSendLoop | RefsRecvLoop;
    static constexpr std::uint32_t RefsOne = 1u << BIT_COUNT;

    static constexpr std::size_t MAX_HEADER = framing::MAX_HEADER;
    // Most plaintext bytes of one TLS record: a write of at most this many goes out as one.
    static constexpr std::size_t RECORD_MAX = 16384;

    // Owner of one or more loop tokens (never of a counted reference). A holder destroyed while
    // it still owns its token abandons the loop: that happens only when an asynchronous
    // handler is destroyed unrun, i.e. when the executor shuts down.
    template <std::uint32_t Bits>
    class impl_holder {
    public:
        impl_holder() = default;
        // Adopts the token(s) the caller has just taken.
        explicit impl_holder(impl* p) noexcept : ptr(p) {}
        impl_holder(impl_holder&& prev) noexcept : ptr(prev.ptr)
        {
            // clang-format off
            vorn_assert(prev.ptr);
            // clang-format on
            prev.ptr = nullptr;
        }
        impl_holder& operator=(impl_holder&& prev) noexcept
        {
            vorn_assert(!ptr);
            vorn_assert(prev.ptr);
            ptr = std::exchange(prev.ptr, nullptr);
            return *this;
        }
        ~impl_holder()
        {
            if (ptr)
                impl::abandon_loops(std::exchange(ptr, nullptr), Bits);
        }
        impl* get() const noexcept { return ptr; }
        impl* operator->() const noexcept { return ptr; }
        explicit operator bool() const noexcept { return ptr != nullptr; }
        // Ends the loop normally; the connection may be freed by it.
        void end() noexcept
        {
            vorn_assert(ptr);
            impl::end_loops(std::exchange(ptr, nullptr), Bits);
        }

    private:
        impl* ptr = nullptr;
    };
    using send_holder = impl_holder<RefsSendLoop>;
    using recv_holder = impl_holder<RefsRecvLoop>;
    using timer_holder = impl_holder<RefsTimerLoop>;
    using setup_holder = impl_holder<RefsLoops>;

    // ---- the ops -------------------------------------------------------------------------
    using uniq = cb_wrapper_PRIV::uniq;

    struct ConnOp : cb_wrapper_PRIV::add<uniq, const error_code&> {
        setup_holder ptr;
    };
    struct CliHsOp : cb_wrapper_PRIV::add<uniq, const error_code&, const msg_hdr_in&> {
        setup_holder ptr;
    };
    struct RecvHdrOp : cb_wrapper_PRIV::add<uniq, const error_code&, const msg_hdr_in&> {};
    struct IoOp : cb_wrapper_PRIV::add<uniq, const error_code&, unsigned long long> {};
    struct ReadStrOp : IoOp {
        ReadStrOp(char* dst_, std::uint64_t room_) : dst(dst_), room(room_) {}
        char* dst;
        std::uint64_t room;
        std::uint64_t total = 0;
    };

    // Root of everything the send queue holds.
    struct SendOp {
        SendOp() = default;
        SendOp(const SendOp&) = delete;
        SendOp& operator=(const SendOp&) = delete;
        virtual ~SendOp() = default;
        SendKind kind = SendKind::Hdr;
        SendOp* next = nullptr;
    };

    // Outgoing header text under construction. Bytes past MAX_HEADER are counted, not stored,
    // so count > MAX_HEADER marks an overflowing header.
    class MsgHdr {
    public:
        MsgHdr();
        MsgHdr(MsgHdr&&) noexcept = default;
        MsgHdr& operator=(MsgHdr&&) noexcept = default;

        void put(char c)
        {
            if (count < MAX_HEADER)
                buf[count] = c;
            ++count;
        }
        void do_format(const char* text);
        void do_format(const std::string& text);
        void do_format(std::string_view text);
        void mark_cmd() { cmd_mark = count; }
        void mark_args() { args_mark = count; }
        // Ends the line with its line feed.
        void finish()
        {
            mark_args();
            put('\n');
        }
        bool overflow() const { return count > MAX_HEADER; }
        std::string_view text() const
        {
            return {buf.get(), static_cast<std::size_t>(count < MAX_HEADER ? count : MAX_HEADER)};
        }

        std::unique_ptr<char[]> buf;
        std::uint64_t cmd_mark = 0;
        std::uint64_t args_mark = 0;
        std::uint64_t count = 0;
    };

    template <class Int>
    static void do_format_int(MsgHdr& h, Int v);

    // The bytes a header of text_len bytes and its body take on the wire: the header with its
    // terminator, a chunk for each of the body's pieces, and the end.
    static std::uint64_t whole_len(std::uint64_t text_len, const mem_file& body);
    // Whether the message of header h and this body fits one TLS record, so that it is sent
    // whole (a SendHdrOp with the body) rather than as a header followed by body pieces: one
    // write instead of three, and a single record for the peer to take.
    static bool joins_whole(const MsgHdr& h, const mem_file& body);

    struct SendHdrOp : cb_wrapper_PRIV::add<SendOp, const error_code&> {
        SendHdrOp(MsgHdr&& h, std::nullptr_t);
        SendHdrOp(MsgHdr&& h, unsigned short tag, std::string_view str);
        SendHdrOp(MsgHdr&& h, unsigned short tag, unsigned long long size);
        // A header announcing the body, which goes out with it: each of the body's pieces as a
        // chunk, then the empty last chunk, the same bytes as the header op, the pieces and the
        // end sent one after another. Only for what joins_whole accepts.
        SendHdrOp(MsgHdr&& h, unsigned short tag, mem_file body);

        send_holder ptr;
        struct {
            std::unique_ptr<char[]> buf;
            std::uint64_t cmd_mark = 0;
            std::uint64_t args_mark = 0;
            std::uint64_t len = 0;
            std::uint64_t size() const { return len; }
            const char* data() const { return buf.get(); }
        } hdr;
        std::uint64_t text_len = 0;
        struct {
            std::uint64_t len = 0;
            const char* ptr = nullptr;
        } str;
        // The body of a HdrWhole op.
        mem_file whole;

        // Turns the prepared terminator into its wire form.
        void to_wire();

    private:
        void take(MsgHdr&& h);
    };

    struct SendChkOp : cb_wrapper_PRIV::add<SendOp, const error_code&, unsigned long long> {
        SendChkOp(const void* data_, std::uint64_t left_, bool last_)
            : left(left_), data(static_cast<const char*>(data_)), last(last_)
        {
            kind = SendKind::Chunk;
        }
        send_holder ptr;
        std::uint64_t written = 0;
        std::uint64_t left;
        const char* data;
        unsigned char head[framing::CHUNK_HEAD_LEN] = {framing::CHUNK, 0, 0, 0, 0};
        bool last;
        // The chunk head seen as a header: its size is what a chunk adds to its data.
        struct {
            static constexpr std::size_t size() { return framing::CHUNK_HEAD_LEN; }
        } hdr;
    };

    // ---- construction --------------------------------------------------------------------
    // A client connection, not yet connected.
    impl(const boost::asio::any_io_executor& ex, boost::asio::ssl::context& ctx);
    // A client connection over a socket the caller has connected.
    impl(socket_type&& sock, boost::asio::ssl::context& ctx);
    // A connection over a stream whose TLS handshake is complete (the server's).
    impl(std::shared_ptr<stream_type> stream, bool server);
    ~impl();
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    boost::asio::any_io_executor get_executor() const { return _stream->get_executor(); }
    stream_type& stream() { return *_stream; }

    // ---- references ----------------------------------------------------------------------
    void add_ref() noexcept { _refs.fetch_add(RefsOne); }
    impl* add_ref_if_alive() noexcept;
    void release() noexcept;
    impl* try_take_loops(std::uint32_t bits) noexcept;

    // Closes the TCP socket; pending reads and writes then fail. Runs on the executor.
    void close();

    // ---- client establishment ------------------------------------------------------------
    // Sets SNI and the name the server's certificate must match; call before the handshake.
    void set_peer_host(const std::string& host);
    void do_connect_cli(const boost::asio::ip::tcp::endpoint& ep, std::unique_ptr<ConnOp>&& op);
    void do_handshake_cli(std::unique_ptr<CliHsOp>&& op);
    // Time between heartbeats of an idle client (96 s unless a test shortens it).
    void set_heartbeat_interval(std::chrono::steady_clock::duration d) { _beat_every = d; }

    // ---- messages ------------------------------------------------------------------------
    void do_send_req(std::unique_ptr<SendHdrOp>&& op);
    void do_send_res(std::unique_ptr<SendHdrOp>&& op);
    void do_recv_req(std::unique_ptr<RecvHdrOp>&& op);
    void do_recv_res(std::unique_ptr<RecvHdrOp>&& op);
    void do_read_str(std::unique_ptr<ReadStrOp>&& op);
    void do_write_str(std::unique_ptr<SendChkOp>&& op);

    // Sends a heartbeat now if the send side is idle.
    void heartbeat_check();

    // ---- what callers may look at --------------------------------------------------------
    ConnSt recv_state() const { return static_cast<ConnSt>(_st0); }
    ConnSt send_state() const { return static_cast<ConnSt>(_st1); }
    ReqSt in_state() const { return static_cast<ReqSt>(_insts.st0); }
    ReqSt out_state() const { return static_cast<ReqSt>(_insts.st1); }
    std::uint32_t refs_word() const { return _refs.load(); }
    // The error that ended the connection, if any.
    const error_code& failure() const { return _err; }
    // Terminator fields of the header delivered last.
    struct recv_info {
        std::uint32_t has_data = 0;
        std::uint16_t tag = 0;
        std::uint16_t str_len = 0;
        std::uint64_t size = 0;
    };
    const recv_info& last_info() const { return _recv_info; }

    // Loop ends (normal and abandoned); public for the holders.
    static void end_loops(impl* p, std::uint32_t bits) noexcept;
    static void abandon_loops(impl* p, std::uint32_t bits) noexcept;

private:
    // send side
    void queue_send(SendOp* op);
    void pump_send(send_holder&& h);
    void send_loop_next(send_holder&& h);
    void on_hdr_written(const error_code& ec, std::size_t n, std::unique_ptr<SendHdrOp> op);
    void on_str_written(const error_code& ec, std::size_t n, std::unique_ptr<SendHdrOp> op);
    void on_chk_written(const error_code& ec, std::size_t n, std::uint64_t towrite,
                        std::unique_ptr<SendChkOp> op);
    void heartbeat(send_holder&& h);
    void on_heartbeat_written(const error_code& ec, std::size_t n, send_holder&& h);
    void resume_delayed_recv();
    template <class Op>
    void post_failed(std::unique_ptr<Op>&& op);

    // receive side
    void start_recv();
    // Runs the receive machine from _recv_st until a read or a delivery holds the token, or
    // until nothing is left to do.
    void pump_recv(recv_holder&& h, bool posted);
    // The steps of pump_recv, each for one group of states. A step returns true when the
    // machine goes on from the new _recv_st, false when the token has left `h` (a read or a
    // delivery holds it, or the loop has ended). They are defined in connection-recv.cc and
    // declared inline so that the compiler can fold them back into pump_recv.
    inline bool recv_item(recv_holder& h);
    inline bool recv_line(recv_holder& h);
    inline bool recv_line_done(recv_holder& h);
    inline bool recv_term(recv_holder& h);
    inline void take_term();
    inline bool deliver_hdr(recv_holder& h, bool posted);
    inline void take_chunk_head();
    inline bool feed_read(recv_holder& h);
    inline bool deliver_read(recv_holder& h, bool posted);
    inline void consume_item();
    inline bool need_bytes(std::size_t len, RecvSt then, recv_holder& h);
    inline bool violation(connection_errc e, recv_holder& h);
    void on_line_read(const error_code& ec, std::size_t n, recv_holder&& h);
    void on_line_more_read(const error_code& ec, std::size_t n, recv_holder&& h);
    void on_term_read(const error_code& ec, std::size_t n, recv_holder&& h);
    void on_exact_read(const error_code& ec, std::size_t n, std::size_t want, RecvSt target,
                       recv_holder&& h);
    void on_data_read(const error_code& ec, std::size_t n, std::size_t want, recv_holder&& h);
    void read_some_at(std::size_t off, std::size_t max,
                      void (impl::*next)(const error_code&, std::size_t, recv_holder&&),
                      recv_holder&& h);
    void read_exact(std::size_t missing, RecvSt target, recv_holder&& h);

    // failure
    void fail(const error_code& ec);
    void fail_recv_ops(const error_code& ec);
    void fail_send_ops(const error_code& ec);
    void recv_failed(const error_code& ec, recv_holder&& h);

    // establishment and timer
    void connect_done(const error_code& ec, std::unique_ptr<ConnOp> op);
    void handshake_done(const error_code& ec, std::unique_ptr<CliHsOp> op);
    void start_timer();
    void arm_timer(timer_holder&& h);
    void on_timer(const error_code& ec, timer_holder&& h);
    void destroy_timer() noexcept;

    void drop_ops() noexcept;
    static void destroy(impl* p) noexcept;

    // Marks an entry point as running (bit RefsInCall) for its duration.
    struct in_call {
        impl* p;
        explicit in_call(impl* p_) : p(p_) { p->_refs.fetch_or(RefsInCall); }
        ~in_call() { p->_refs.fetch_and(~RefsInCall); }
        in_call(const in_call&) = delete;
        in_call& operator=(const in_call&) = delete;
    };

    std::uint32_t _st0;
    std::uint32_t _st1;
    bool _ops_engaged = true;
    std::atomic<std::uint32_t> _refs{RefsOne};
    std::shared_ptr<stream_type> _stream;
    std::optional<boost::asio::steady_timer> _timer;
    struct {
        std::unique_ptr<RecvHdrOp> recv;
        std::unique_ptr<RecvHdrOp> recv_res;
        std::unique_ptr<ReadStrOp> read;
        std::unique_ptr<SendHdrOp> delayed_req;
        std::unique_ptr<RecvHdrOp> delayed_recv;
    } _ops;
    struct {
        SendOp* head = nullptr;
        SendOp* tail = nullptr;
    } _sendq;
    std::uint64_t _pending_read = 0;
    std::uint64_t _pending_res = 0;
    char _recv_buf[framing::RECV_BUF];
    std::uint64_t _recv_start = 0;
    std::uint64_t _recv_off = 0;
    msg_hdr_in _recv_hdr;
    std::uint8_t _recv_type = 0;
    std::uint16_t _recv_chk = 0;
    std::uint8_t _recv_last = 0;
    RecvSt _recv_st = RecvSt::Reset;
    RecvSt _recv_st_next = RecvSt::Reset;
    std::uint8_t _recv_more = 0;
    std::uint8_t _recv_star = 0;
    bool _recv_body = false; // a body is open: only chunk heads and heartbeats may come
    recv_info _recv_info;
    bool _server = false;
    struct {
        std::uint8_t st0 = ReqStInit;
        std::uint8_t st1 = ReqStInit;
    } _insts;
    error_code _err;
    std::chrono::steady_clock::duration _beat_every = std::chrono::seconds(96);
    // Chunk head and data joined for one TLS record (a gathered write would make two).
    std::unique_ptr<char[]> _stage;
};

// The server builds its replies the same way: text past 512 bytes is only counted, and the
// caller ends the line with finish() before moving it into a SendHdrOp.
class connection::msg_hdr : public impl::MsgHdr {};

template <class Int>
void connection::impl::do_format_int(MsgHdr& h, Int v)
{
    using U = std::make_unsigned_t<Int>;
    U mag = static_cast<U>(v);
    if constexpr (std::is_signed_v<Int>) {
        if (v < 0) {
            h.put('-');
            mag = static_cast<U>(U(0) - mag);
        }
    }
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + mag % 10);
        mag /= 10;
    } while (mag);
    while (n)
        h.put(digits[--n]);
}

} // namespace vorn
