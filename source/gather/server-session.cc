// The own-protocol session loop: one request header after another, looked up in the command
// table and handed to its handler.
#include "gather/body-transfer.hh"
#include "gather/server-priv.hh"
#include "vorn/print.hh"

#include <cctype>

namespace vorn {

using impl = connection::impl;

void gather_server::PRIV::recv_request(Session& session, server_end&& end)
{
    vorn_assert(end);
    impl* c = end.get();
    c->do_recv_req(make_op<impl::RecvHdrOp>(
        [this, end = server_end(end), s = session.shared_from_this()](
            auto&, const error_code& ec, const connection::msg_hdr_in& hdr) mutable {
            if (ec) {
                print("recv err: ", ec.message());
                return;
            }
            on_request(*s, std::move(end), hdr);
        }));
}

void gather_server::PRIV::on_request(Session& session, server_end&& end,
                                     const connection::msg_hdr_in& hdr)
{
    recv_request(session, server_end(end));
    std::string key(hdr.word());
    for (char& ch : key)
        ch = ch == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The header line of LOGIN carries the password. The trace line is built only when the
    // trace is on: every request passes here.
    if (print_enabled())
        print("handle msg: ", key == "LOGIN" ? hdr.word() : hdr.line());
    auto it = msg_handlers.find(key);
    if (it != msg_handlers.end() && key != "LOGIN")
        refresh_rights(session);
    // Only COMMIT and GET.COMMITS read a body; any other request's body is read and dropped
    // (after the handler has copied what it needs from the header), so that the connection can
    // go on to the next header.
    server_end body_end;
    if (it == msg_handlers.end() || (key != "COMMIT" && key != "GET_COMMITS"))
        body_end = end;
    if (it == msg_handlers.end())
        reply(std::move(end), "ERR", "Unknown command.");
    else
        (this->*(it->second))(session, hdr, std::move(end));
    gather_transfer::discard_file(body_end);
}

void gather_server::PRIV::handle_message_simple_(server_end&& end, connection::msg_hdr&& hdr)
{
    impl* c = end.get();
    c->do_send_res(make_op<impl::SendHdrOp>([end = std::move(end)](auto&, const error_code&) {},
                                            std::move(hdr), nullptr));
}

void gather_server::PRIV::reply(server_end&& end, std::string_view word, std::string_view args)
{
    if (print_enabled())
        print("handle msg simple: ", word);
    connection::msg_hdr h;
    h.do_format(word);
    h.mark_cmd();
    if (!args.empty()) {
        h.put(' ');
        for (char ch : args)
            h.put(ch == '\n' || ch == '\r' || ch == '\0' ? ' ' : ch);
    }
    h.finish();
    if (h.overflow()) {
        // A reply never exceeds one header line.
        h = connection::msg_hdr();
        h.do_format("ERR");
        h.mark_cmd();
        h.do_format(" reply too long");
        h.finish();
    }
    handle_message_simple_(std::move(end), std::move(h));
}

} // namespace vorn
