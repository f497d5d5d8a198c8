// The export flow against a scripted server peer (an Acceptor and the server side of our own
// connection layer on a thread of its own): the requests it makes, the snapshot and the commit
// replay, the login loop with the password read from a pipe, and the replay's failures.
// ctest-labels: tsan
#include "export/session.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn-test/tls-fixture.hh"
#include "vorn/acceptor.hh"
#include "vorn/commit-history.hh"
#include "vorn/commit-info.hh"
#include "vorn/delta.hh"
#include "vorn/model-state.hh"

#include <deque>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace vorn;
using namespace vorn::test;
using exporter::ExportSession;

struct scripted_reply {
    std::string line;
    // An unset body and an empty one are answered differently: unset sends the header alone, while
    // an empty string still goes through the body path and ends it with a final write of zero
    // bytes, which the {0u, ""} row relies on.
    std::optional<std::string> body;
    // Only the first half of the body is sent, then the connection is closed.
    bool cut = false;
};

// One accepted connection; each request (with its body) is recorded as "line" or "line|body"
// and answered with the next scripted reply. Runs on its own io_context thread.
class script_server {
public:
    explicit script_server(std::deque<scripted_reply> replies) : _replies(std::move(replies))
    {
        // Port 0 lets the system pick a free port; the one chosen can be read from the acceptor
        // only once it listens.
        _acc.add_address("127.0.0.1", 0);
        bool listening = false;
        _acc.do_listen(make_op<Acceptor::AsyncOp>([&](auto&, const error_code& ec) {
            EXPECT_FALSE(ec);
            listening = true;
        }));
        // Drives the io_context on the constructing thread until the listen handler has run. The
        // handler writes to a local by reference, so the constructor must not go on before that.
        run_until(_ioc, [&] { return listening; });
        port = _acc.local_endpoints().at(0).port();
        // Accepts once: the script covers a single connection, and a second one would never get an
        // answer.
        _acc.do_accept(
            make_op<Acceptor::AccOp>([this](auto&, const error_code& ec, tcp::socket&& sock) {
                if (ec)
                    return;
                // The handshake handler holds a copy of the shared pointer, which keeps the stream
                // alive until the connection in _keep takes it over.
                auto s = std::make_shared<stream_type>(std::move(sock), _sctx);
                s->async_handshake(ssl::stream_base::server, [this, s](const error_code& e) {
                    if (e)
                        return;
                    _keep = server_end(new impl(s, true));
                    recv();
                });
            }));
        _ioc.restart(); // the wait above may have left it stopped
        _thread = std::thread([this] {
            // Without the guard, run() would return as soon as no operation is pending, and the
            // closure posted by the destructor would then never run.
            auto work = boost::asio::make_work_guard(_ioc);
            _ioc.run();
        });
    }
    ~script_server()
    {
        // The acceptor and the connection are in use on the io thread, so they are closed there
        // and not from the destroying thread. stop() comes last: it makes run() return despite the
        // work guard, which lets the join finish before the members go away.
        boost::asio::post(_ioc, [this] {
            _acc.close();
            if (_keep)
                _keep->close();
            _keep.reset();
            _ioc.stop();
        });
        _thread.join();
    }
    std::vector<std::string> requests() const
    {
        // Called from the test's thread while the io thread may still be recording, hence the lock
        // and the returned copy.
        std::lock_guard<std::mutex> l(_mtx);
        return _requests;
    }

    std::uint16_t port = 0;

private:
    void recv()
    {
        _keep->do_recv_req(make_op<impl::RecvHdrOp>(
            [this](auto&, const error_code& ec, const connection::msg_hdr_in& h) {
                if (ec)
                    return;
                _line = std::string(h.line());
                // Remembered apart from the bytes, so that a request with an empty body is
                // recorded as "line|" and one without a body as "line".
                _had_data = h.has_data;
                _data.clear();
                if (_keep->in_state() == impl::ReqStOpen)
                    read();
                else
                    respond();
            }));
    }
    void read()
    {
        _keep->do_read_str(make_op<impl::ReadStrOp>(
            [this](auto&, const error_code& ec, unsigned long long n) {
                // Appended before the error is looked at, so bytes that arrive together with eof
                // are kept. Any other error ends the chain: the request is neither recorded nor
                // answered.
                _data.append(_buf, n);
                if (ec == boost::asio::error::eof)
                    return respond();
                if (!ec)
                    read();
            },
            _buf, sizeof _buf));
    }
    void respond()
    {
        {
            // The lock covers only the list that the test's thread reads. The request is recorded
            // before its reply goes out, so a client that has seen the reply finds the request in
            // the list.
            std::lock_guard<std::mutex> l(_mtx);
            _requests.push_back(_had_data ? _line + "|" + _data : _line);
        }
        // When the script has run out, the request is still recorded, but the connection is closed
        // instead of answered.
        if (_replies.empty()) {
            _keep->close();
            return;
        }
        // Held in a member because the sent handler reads it after respond() has returned.
        _current = _replies.front();
        _replies.pop_front();
        impl::MsgHdr h;
        h.do_format(_current.line);
        h.finish();
        // The body is written only from here, once the header has gone out without error.
        auto sent = [this](auto&, const error_code& ec) {
            if (ec || !_current.body)
                return;
            if (!_current.cut) {
                _keep->do_write_str(
                    make_op<impl::SendChkOp>([](auto&, const error_code&, unsigned long long) {},
                                             _current.body->data(), _current.body->size(), true));
                return;
            }
            // The final flag is false and the close waits for the write to complete, so the client
            // gets half of the bytes and then the end of the connection in the middle of a body.
            _keep->do_write_str(make_op<impl::SendChkOp>(
                [this](auto&, const error_code&, unsigned long long) { _keep->close(); },
                _current.body->data(), _current.body->size() / 2, false));
        };
        if (_current.body)
            _keep->do_send_res(make_op<impl::SendHdrOp>(sent, std::move(h), 0,
                                                        static_cast<unsigned long long>(0)));
        else
            _keep->do_send_res(make_op<impl::SendHdrOp>(sent, std::move(h), nullptr));
        // Waits for the next request at once, without waiting for the reply to be written.
        recv();
    }

    // Declared first, because the acceptor is built from its executor; destroyed last, so it
    // outlives the acceptor and the connection.
    boost::asio::io_context _ioc;
    ssl::context _sctx = server_context();
    Acceptor _acc{_ioc.get_executor()};
    server_end _keep;
    std::deque<scripted_reply> _replies;
    scripted_reply _current;
    std::string _line, _data;
    bool _had_data = false;
    // Longer request bodies take several rounds of read(), each adding its part to _data.
    char _buf[5000];
    mutable std::mutex _mtx;
    std::vector<std::string> _requests;
    std::thread _thread;
};

node_attr at(double x)
{
    return node_attr{{node_attr::double_to_ipos(x), 0, 0}, misc_attr{}};
}

// Saves a model state with one edge of n nodes numbered from first, at x = 0, 1, 2 and so on.
// snapshot(3, 1, 3, 1) claims 3 commits and holds nodes 1, 2 and 3, with the property on node 1.
std::string snapshot(std::uint32_t commits, node_id first, std::size_t n, node_id prop_node = 0)
{
    model_state st;
    st.commit_num = commits;
    model_state::edge e;
    for (std::size_t i = 0; i < n; ++i) {
        e.nodes.push_back(first + static_cast<node_id>(i));
        e.points.push_back(at(static_cast<double>(i)));
    }
    st.edges.push_back(e);
    // Node 0 stands for no property. The node is not checked against the edge: snapshot(2, 1, 2,
    // 9) puts the property on a node the edge of 1 and 2 lacks, which gives the row that fails to
    // load its model state.
    if (prop_node)
        st.props.push_back({prop_node, "root=x"});
    std::stringbuf sb;
    EXPECT_TRUE(st.save(sb));
    return sb.str();
}

// One commit as it is downloaded: its info, directly followed by an add-edge delta. The new nodes
// are numbered from nid0, so commit_bytes(2, 4, {at(10), at(11)}) creates nodes 4 and 5. Several
// commits are sent by joining such strings.
std::string commit_bytes(std::uint32_t id, node_id nid0, std::vector<node_attr> pts)
{
    std::stringbuf sb;
    commit_info ci{id, "ann", 1, nid0, delta_type::add_edge_};
    EXPECT_TRUE(ci.save(sb));
    delta<delta_type::add_edge_> d{{}, {}, std::move(pts)};
    EXPECT_TRUE((delta_traits<void, delta_type::add_edge_>::save(d, sb)));
    return sb.str();
}

// The body expected with GET.COMMITS: a history that is empty but for its base, the number of
// commits the client already has.
std::string history(std::uint32_t base)
{
    commit_history h;
    h._base = base;
    std::stringbuf sb;
    EXPECT_TRUE(h.save(sb));
    return sb.str();
}

struct outcome {
    int rc;
    std::string err;
    std::vector<std::string> requests;
    std::string swc;
};

// Runs one export of repository "r" as user "u" against the script.
outcome run_export(std::deque<scripted_reply> replies, exporter::export_args a,
                   const std::string& typed = "")
{
    // Started first because the arguments need its port, and alive until the function returns, so
    // its requests can be read after the session is gone.
    script_server srv(std::move(replies));
    temp_dir dir;
    a.user = "u";
    a.host = "127.0.0.1";
    a.port = srv.port;
    a.repo = "r";
    a.output = (dir / "out.swc").string();
    a.certificate = test_certs::get().cert.string();
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // All the typed text is in the pipe before the session starts, so it has to fit the pipe's
    // buffer. As the write end is closed too, a prompt too many meets the end of input instead of
    // blocking the test.
    EXPECT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ::close(fds[1]);
    std::ostringstream err;
    outcome o;
    {
        // The inner scope destroys the session before the descriptor it reads from is closed and
        // before its messages are collected.
        ExportSession s(a);
        s.password_fd = fds[0];
        s.err = &err;
        o.rc = s.main_loop();
    }
    ::close(fds[0]);
    o.err = err.str();
    o.requests = srv.requests();
    o.swc = read_file(dir / "out.swc");
    return o;
}

const scripted_reply login_ok{"OK 2:Ann"};

TEST(ExportSession, SnapshotAndReplay)
{
    exporter::export_args a;
    a.password = "pw";
    // The snapshot holds every commit: nothing is downloaded.
    auto o = run_export({login_ok, {"OK 2:1:3:s:d"}, {"OK", snapshot(3, 1, 3, 1)}}, a);
    EXPECT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // The third number in the SELECT reply is the commit count. The snapshot's 3 equals it, so no
    // GET.COMMITS follows.
    EXPECT_EQ(o.requests, (std::vector<std::string>{"LOGIN u:pw", "SELECT r", "GET.MODEL"}));
    EXPECT_NE(o.swc.find("# Commits: 3\n\n1 0 0.0000 0.0000 0.0000 0 -1\n2 0 1.0000"),
              std::string::npos)
        << o.swc;

    // Two of three commits in the snapshot, the third downloaded and applied.
    o = run_export({login_ok,
                    {"OK 2:1:3:s:d"},
                    {"OK", snapshot(2, 1, 3)},
                    {"OK", commit_bytes(2, 4, {at(10), at(11)})}},
                   a);
    EXPECT_EQ(o.rc, 0) << o.err;
    ASSERT_EQ(o.requests.size(), 4u);
    // The number in the request is the total to reach, not how many are missing: 3 are wanted and
    // the history's base says 2 are there.
    EXPECT_EQ(o.requests[3], "GET.COMMITS 3|" + history(2));
    EXPECT_NE(o.swc.find("# Commits: 3\n"), std::string::npos);
    // The snapshot holds nodes 1 to 3 and the commit adds 4 and 5 at x = 10 and 11, so node 5 with
    // parent 4 shows that the replay continued the snapshot's numbering.
    EXPECT_NE(o.swc.find("5 0 11.0000 0.0000 0.0000 0 4\n"), std::string::npos) << o.swc;

    // No snapshot on the server, or the one it takes of an empty project (0 commits, nothing
    // in it): everything from commit 0. With -n the snapshot is not asked.
    std::stringbuf empty_state;
    ASSERT_TRUE(model_state{}.save(empty_state));
    for (const auto& [n, state] : std::vector<std::pair<std::uint32_t, std::string>>{
             {0u, ""}, {0u, empty_state.str()}, {2u, ""}}) {
        a.count = n;
        std::deque<scripted_reply> script = {login_ok, {"OK 2:1:2:s:d"}};
        // Replies are handed out strictly in order. With a count set there is no GET.MODEL, and a
        // reply for it would be taken as the answer to GET.COMMITS.
        if (n == 0)
            script.push_back({"OK", state});
        script.push_back(
            {"OK", commit_bytes(0, 1, {at(0), at(1)}) + commit_bytes(1, 3, {at(5), at(6)})});
        o = run_export(script, a);
        EXPECT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(o.requests.back(), "GET.COMMITS 2|" + history(0));
        EXPECT_EQ(o.requests.size(), n == 0 ? 4u : 3u);
        EXPECT_NE(o.swc.find("# Commits: 2\n"), std::string::npos);
        EXPECT_NE(o.swc.find("4 0 6.0000 0.0000 0.0000 0 3\n"), std::string::npos) << o.swc;
    }
}

TEST(ExportSession, LoginLoopAndFailures)
{
    exporter::export_args a;
    // No password: asked; an empty line asks again; a refused one is reported and asked again.
    auto o = run_export({{"NO Authentication failure."}, login_ok, {"OK 2:1:0:s:d"}}, a,
                        "bad\n\r\ngood\r\n");
    EXPECT_EQ(o.rc, 1);
    // Three lines are typed but two logins sent: the lone "\r\n" counts as an empty line, and
    // "good" loses its carriage return.
    EXPECT_EQ(o.requests, (std::vector<std::string>{"LOGIN u:bad", "LOGIN u:good", "SELECT r"}));
    auto pos = o.err.find("login error: Authentication failure.\n");
    EXPECT_NE(pos, std::string::npos) << o.err;
    // 27 is the length of the expected last message. Output shorter than that would make substr
    // throw.
    EXPECT_EQ(o.err.substr(o.err.size() - 27), "fatal: repository is empty\n") << o.err;
    std::size_t prompts = 0;
    for (auto p = o.err.find("'s password: "); p != std::string::npos;
         p = o.err.find("'s password: ", p + 1))
        ++prompts;
    EXPECT_EQ(prompts, 3u) << o.err;

    // With the password given there are no prompts, so each row below can compare the whole error
    // output.
    a.password = "pw";
    struct row {
        std::deque<scripted_reply> script;
        std::uint32_t count;
        std::string err;
    };
    // A valid first commit with nodes 1 and 2. Alone it leaves the second of two commits missing;
    // followed by a commit with id 5, where 1 is due, it makes the load fail.
    const std::string c0 = commit_bytes(0, 1, {at(0), at(1)});
    const std::vector<row> rows = {
        {{{"OK 10:x"}}, 0, "fatal: login error: user locked\n"},
        {{login_ok, {"NO Permission denied."}}, 0, "fatal: Permission denied.\n"},
        {{login_ok, {"OK 2:1:2:s:d"}}, 3, "fatal: 2 commits available, but 3 requested\n"},
        {{login_ok, {"OK 2:1:2:s:d"}, {"OK", c0}}, 2, "fatal: commit file no commit info\n"},
        {{login_ok, {"OK 2:1:2:s:d"}, {"OK", c0 + commit_bytes(5, 3, {at(4), at(5)})}},
         2,
         "fatal: failed to load commits\n"},
        {{login_ok, {"OK 2:1:1:s:d"}, {"OK", commit_bytes(0, 1, {at(0)})}},
         1,
         "fatal: failed to load commits\n"},
        {{login_ok, {"OK 2:1:2:s:d"}, {"OK", snapshot(2, 1, 2, 9)}},
         0,
         "fatal: failed to load model state\n"},
        {{login_ok, {"OK 2:1:2:s:d"}, {"OK", "\x01"}}, 0, "fatal: model state file load err\n"},
        {{login_ok, {"OK 2:1:2:s:d"}, {"ERR disk on fire"}},
         0,
         "fatal: server failure: disk on fire\n"},
        // The snapshot breaks off while it is loaded: the transfer's failure is told.
        {{login_ok, {"OK 2:1:2:s:d"}, {"OK", snapshot(2, 1, 5000), true}},
         0,
         "fatal: stream truncated\n"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        a.count = rows[i].count;
        auto r = run_export(rows[i].script, a);
        EXPECT_EQ(r.rc, 1) << i;
        EXPECT_EQ(r.err, rows[i].err) << i;
        // A failed export must leave no output behind, even where part of the data had already
        // arrived.
        EXPECT_EQ(r.swc, "") << i;
    }
}

} // namespace
