// Lifetime of a connection: the last handle dropped while a write runs, the executor shut
// down mid-write, handles dropped on foreign threads. Run under ASan and TSan.
// ctest-labels: tsan
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/tls-fixture.hh"
#include "vorn/trace-api.hh"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace vorn::test;
using vorn::client_end;
using vorn::connection;
using vorn::make_op;
using vorn::server_end;

// Reads one request and its whole body, then lets the connection go.
struct body_sink {
    server_end s;
    std::string data;
    bool done = false;
    char buf[8192];

    void start()
    {
        s->do_recv_req(make_op<impl::RecvHdrOp>(
            [this](auto&, const error_code& ec, const connection::msg_hdr_in&) {
                ASSERT_FALSE(ec);
                read();
            }));
    }
    void read()
    {
        s->do_read_str(make_op<impl::ReadStrOp>(
            [this](auto&, const error_code& ec, unsigned long long n) {
                data.append(buf, n);
                if (!ec)
                    return read();
                EXPECT_EQ(ec, boost::asio::error::eof);
                done = true;
                s.reset();
            },
            buf, sizeof buf));
    }
};

TEST(ConnectionLifetime, DroppedDuringWriteStillSendsQueuedMessages)
{
    loopback lb;
    auto [ce, se] = lb.connect_pair();
    body_sink sink{std::move(se)};
    sink.start();
    const int pieces = 30;
    auto data = std::make_shared<std::string>(16384, 'q');
    impl* c = ce.get();
    c->do_send_req(make_op<impl::SendHdrOp>(
        [keep = ce, data, pieces](auto&, const error_code& ec) {
            ASSERT_FALSE(ec);
            for (int i = 0; i < pieces; ++i)
                keep->do_write_str(make_op<impl::SendChkOp>(
                    [data](auto&, const error_code&, unsigned long long) {}, data->data(),
                    data->size(), i == pieces - 1));
        },
        make_hdr("COMMIT", "1027:0:0"), 1, static_cast<unsigned long long>(pieces * 16384)));
    ce.reset(); // the header op's functor holds the last reference now
    ASSERT_TRUE(run_until(lb.ioc, [&] { return sink.done; }));
    EXPECT_EQ(sink.data.size(), static_cast<std::size_t>(pieces * 16384));
    // Nothing may be left: not the heartbeat timer, not a loop of either end.
    lb.ioc.restart();
    auto t0 = std::chrono::steady_clock::now();
    lb.ioc.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(lb.ioc.stopped());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(ConnectionLifetime, ExecutorShutDownMidWrite)
{
    boost::asio::io_context results; // outlives the connection's context
    std::optional<vorn::likely<vorn::trace_api::commit_result>> got;
    {
        auto lb = std::make_unique<loopback>();
        auto [ce, se] = lb->connect_pair();
        // The server never reads, so the 32 MiB body stalls in flight.
        std::string big(32 << 20, 'z');
        vorn::trace_api api;
        auto fut = api.commit(ce, vorn::delta_type::add_edge_, make_mem_file(big, false), 0, 0);
        fut.async_wait(
            results.get_executor(),
            [&](vorn::likely<vorn::trace_api::commit_result>&& l) { got.emplace(std::move(l)); });
        // Run until the body is in flight: the request header has reached the server.
        run_until(lb->ioc, [&] { return ce->out_state() == impl::ReqStOpen; });
        for (int i = 0; i < 50; ++i)
            lb->ioc.poll();
        lb->ioc.stop();
        ce.reset();
        se.reset();
        lb.reset(); // shuts the executor down: the pending handlers are destroyed unrun
    }
    run_until(results, [&] { return got.has_value(); });
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(*got);
    EXPECT_THROW(got->error(), vorn::broken_promise);
}

// Fails only under a sanitizer or by hanging: the last handle goes with a pending receive.
TEST(ConnectionLifetime, ReceiverHoldingTheLastHandleWhenTheContextGoes)
{
    auto lb = std::make_unique<loopback>();
    auto [ce, se] = lb->connect_pair();
    impl* s = se.get();
    s->do_recv_req(make_op<impl::RecvHdrOp>(
        [keep = std::move(se)](auto&, const error_code&, const connection::msg_hdr_in&) {}));
    lb->ioc.poll();
    ce.reset();
    lb.reset();
}

TEST(ConnectionLifetime, HandlesDroppedOnForeignThreads)
{
    loopback lb;
    auto [ce, se] = lb.connect_pair();
    // Ping-pong on the I/O thread: the client sends a header-only request, the server answers.
    const int rounds = 300;
    std::atomic<int> done{0};
    struct pinger {
        client_end c;
        int left;
        std::atomic<int>* done;
        static void go(std::shared_ptr<pinger> p)
        {
            if (p->left-- == 0) {
                p->done->store(1);
                return;
            }
            impl* c = p->c.get();
            c->do_send_req(make_op<impl::SendHdrOp>(
                [p](auto&, const error_code& ec) {
                    ASSERT_FALSE(ec);
                    p->c->do_recv_res(make_op<impl::RecvHdrOp>(
                        [p](auto&, const error_code& e, const connection::msg_hdr_in&) {
                            ASSERT_FALSE(e);
                            go(p);
                        }));
                },
                make_hdr("GET.STATE"), nullptr));
        }
    };
    struct ponger {
        server_end s;
        static void go(std::shared_ptr<ponger> p)
        {
            p->s->do_recv_req(make_op<impl::RecvHdrOp>(
                [p](auto&, const error_code& ec, const connection::msg_hdr_in&) {
                    if (ec)
                        return;
                    p->s->do_send_res(make_op<impl::SendHdrOp>([](auto&, const error_code&) {},
                                                               make_hdr("OK"), nullptr));
                    go(p);
                }));
        }
    };
    auto pi = std::make_shared<pinger>(pinger{ce, rounds, &done});
    auto po = std::make_shared<ponger>(ponger{se});
    boost::asio::post(lb.ioc, [pi, po] {
        pinger::go(pi);
        ponger::go(po);
    });
    pi.reset();
    po.reset();
    auto guard = boost::asio::make_work_guard(lb.ioc);
    lb.ioc.restart();
    std::thread io([&] { lb.ioc.run(); });
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; ++t) {
        ts.emplace_back([c = ce, s = se] {
            for (int i = 0; i < 2000; ++i) {
                client_end a = c;
                server_end b = s;
                client_end moved = std::move(a);
            }
        });
    }
    for (auto& t : ts)
        t.join();
    while (!done.load())
        std::this_thread::yield();
    // The last handles go on a thread of their own while the heartbeat timer still waits: the
    // closing release hands the timer's cancellation to the I/O thread.
    EXPECT_TRUE(ce->refs_word() & impl::RefsTimerLoop);
    std::thread last([c = std::move(ce), s = std::move(se)]() mutable {
        c.reset();
        s.reset();
    });
    last.join();
    guard.reset();
    io.join(); // returns only when both ends have gone, heartbeat timer included
    EXPECT_EQ(done.load(), 1);
}

} // namespace
