// The converter's HTTPS client against the real vorn-gather: uploads of an account that may
// upload, the refused login of one that may not, and certificates that must not be trusted.
#include "convert/nethelper.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/server-fixture.hh"

#include <gtest/gtest.h>

namespace {

namespace http = boost::beast::http;
using vorn::convert::network_helper;
using session = network_helper::session;
using namespace vorn::test;

// Tests hand in a fresh answer for each request. The done flag becomes true in a completion, so it
// stays false when the run ends in an exception.
struct answer {
    bool done = false;
    unsigned status = 0;
    std::string body;
};

vorn::convert::ServerArgs args_for(const server_proc& srv, const std::string& user,
                                   const std::string& password, const fs::path& cert)
{
    vorn::convert::ServerArgs a;
    a.user = user;
    a.password = password;
    a.host = "localhost";
    a.port = srv.port;
    a.certificate = cert.string();
    return a;
}

// The loop is declared before the client because the client's constructor takes the loop's
// executor. Members are destroyed in reverse, so the loop also outlives the client.
struct uploader {
    boost::asio::io_context ioc;
    network_helper client;

    explicit uploader(const vorn::convert::ServerArgs& a) : client(ioc.get_executor(), a) {}

    // Sends one request and runs until its answer; the failure's message when it fails.
    std::string exchange(http::verb method, const std::string& target,
                         std::optional<std::string> body, answer& out, const char* step)
    {
        auto s = std::make_shared<session>();
        s->step = step;
        // A body selects the session's other half: with_body, req_file and on_text go together,
        // and without a body req_plain and on_file are used. Mixing the pairs would leave the
        // request or its completion unset.
        if (body) {
            s->with_body = true;
            s->body = make_mem_file(*body, body->size() < 4096);
            s->req_file.method(method);
            s->req_file.target(target);
            // The completion writes through a reference to the caller's answer, which has to stay
            // alive while the loop can still run it.
            s->on_text = [&out](std::string&& b, const network_helper::response_header& h) {
                out = {true, h.result_int(), std::move(b)};
            };
        } else {
            s->req_plain.method(method);
            s->req_plain.target(target);
            s->on_file = [&out](vorn::mem_file&& f, const network_helper::response_header& h) {
                out = {true, h.result_int(), read_all(f)};
            };
        }
        // The submission is posted, so it runs inside the loop once run_until turns it. The
        // handler holds its own copy of the pointer, and the reset below leaves the session to
        // that handler and the client.
        boost::asio::post(ioc, [this, s] { client.submit(s, ioc.get_executor()); });
        s.reset();
        try {
            run_until(ioc, [&] { return out.done; });
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

// Reads back with a separate tool and as viewer, the account that is refused uploads. With --fail
// curl reports an HTTP error by its exit status and doesn't print the error page as if it were the
// data.
std::string curl_get(const server_proc& srv, const fs::path& cert, const std::string& target)
{
    return tool_output("curl", {"-sS", "--fail", "--cacert", cert.string(), "-u", "viewer:viewerpw",
                                "https://localhost:" + std::to_string(srv.port) + target});
}

const std::vector<account> accounts = {{"conv", 1, "convpw"}, {"viewer", 2, "viewerpw"}};

TEST(NetHelperGather, AnUploaderStoresTheCatalogAndDataOverOneConnection)
{
    data_dir dir(accounts, {});
    server_proc srv(dir.path);
    fs::path cert = dir.path / "certificate";
    uploader up(args_for(srv, "conv", "convpw", cert));

    std::string catalog = "# catalog\nsize 128 128 64\n";
    answer a;
    ASSERT_EQ(up.exchange(http::verb::put, "/api/catalog/demo/about%20demo", catalog, a, "catalog"),
              "");
    EXPECT_EQ(a.status, 200u);
    // The first upload is answered with 32 lower-case hexadecimal digits. The later one for the
    // same demo gets a replacement message instead, although the last part of its target differs.
    EXPECT_EQ(a.body.size(), 32u) << a.body;
    EXPECT_EQ(a.body.find_first_not_of("0123456789abcdef"), std::string::npos) << a.body;
    EXPECT_EQ(read_file(dir.path / "DATA" / "demo.catalog"), catalog);

    // Credentials go with every request: the next ones use the parked connection.
    answer again;
    ASSERT_EQ(up.exchange(http::verb::put, "/api/catalog/demo/x", catalog, again, "catalog"), "");
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.body, "Catalog replaced: demo");

    std::uint32_t seed = test_seed();
    // The size is 3145728 + 123 = 3145851 bytes, an odd number, so the last piece is a partial one
    // for any buffer of even size. It also takes the false branch of the 4096-byte test in
    // exchange, while the 26-byte catalog takes the true one.
    std::string cube = random_bytes((3u << 20) + 123, seed);
    answer stored, pending;
    const std::string name = "ch00webm/z00000000/y00000000.x00000128.webm";
    ASSERT_EQ(up.exchange(http::verb::put, "/api/data/demo/" + name, cube, stored, "data"), "");
    EXPECT_EQ(stored.status, 200u) << stored.body;
    ASSERT_EQ(up.exchange(http::verb::get, "/api/pending/demo/0", std::nullopt, pending, "pending"),
              "");
    EXPECT_EQ(pending.status, 200u) << pending.body;
    // Three PUTs and one GET have been answered by now, so a count of 1 shows that requests with
    // and without a body share the connection.
    EXPECT_EQ(up.client.counts().connections, 1u);
    // Comparing inside EXPECT_TRUE keeps megabytes of random bytes out of a failure's message; the
    // seed is enough to make them again.
    EXPECT_TRUE(curl_get(srv, cert, "/api/data/demo/" + name) == cube) << "seed " << seed;
}

TEST(NetHelperGather, AnAccountThatMayNotUploadIsRefused)
{
    data_dir dir(accounts, {});
    server_proc srv(dir.path);
    fs::path cert = dir.path / "certificate";
    struct row {
        const char* user;
        const char* password;
    };
    // The first row has the right password but may not upload, the second may upload but has a
    // wrong password. Both must end in the same message, whose "catalog" is the step handed to
    // exchange.
    for (const row& r : {row{"viewer", "viewerpw"}, row{"conv", "wrong"}}) {
        SCOPED_TRACE(r.user);
        uploader up(args_for(srv, r.user, r.password, cert));
        answer a;
        EXPECT_EQ(up.exchange(http::verb::put, "/api/catalog/demo/d", "# catalog\n", a, "catalog"),
                  "catalog: login refused (401)");
        EXPECT_FALSE(a.done);
        // Both rows share one data directory, so a catalog stored in spite of the refusal would
        // show here.
        EXPECT_FALSE(fs::exists(dir.path / "DATA" / "demo.catalog"));
    }
}

TEST(NetHelperGather, UntrustedCertificatesFailTheHandshake)
{
    temp_dir other;
    make_certificate(other.path() / "cert.pem", other.path() / "key.pem");
    data_dir named(accounts, {});
    // This server's certificate is for another host name than the one the client asks for.
    make_certificate(named.path / "certificate", named.path / "private.key", "other.example");
    data_dir plain(accounts, {});
    server_proc srv(plain.path), srv_named(named.path);
    struct row {
        const char* what;
        const server_proc& srv;
        fs::path cert;
    };
    // In the last row the client is given the server's own certificate file, so the host name is
    // what remains to be refused. The first two rows fail for lack of trust in the certificate.
    std::vector<row> rows = {
        {"another certificate file", srv, other.path() / "cert.pem"},
        {"the default store only", srv, {}},
        {"a certificate for another name", srv_named, named.path / "certificate"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        uploader up(args_for(r.srv, "conv", "convpw", r.cert));
        answer a;
        // The message begins with "handshake" and not with the session's step, since the failure
        // comes before a request is sent.
        EXPECT_EQ(up.exchange(http::verb::put, "/api/catalog/demo/d", "# c\n", a, "catalog"),
                  "handshake: certificate verify failed");
        EXPECT_FALSE(a.done);
    }
}

} // namespace
