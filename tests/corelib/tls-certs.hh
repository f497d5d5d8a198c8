// A throw-away self-signed certificate made with `openssl req`, and the server and client TLS
// contexts that use it. Free of GoogleTest, so that the benchmarks share it with the tests.
#pragma once

#include "vorn/asio-ssl.hh"
#include "vorn/tls-client.hh"

#include <cstdlib>
#include <filesystem>
#include <openssl/ssl.h>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vorn::test {

namespace ssl = boost::asio::ssl;

// The certificate (CN and SAN localhost, SAN 127.0.0.1) and its key, made once per process.
struct test_certs {
    std::filesystem::path dir, cert, key;

    static const test_certs& get()
    {
        static test_certs certs;
        return certs;
    }

private:
    test_certs()
    {
        char tmpl[] = "/tmp/vorn-tls-XXXXXX";
        dir = ::mkdtemp(tmpl);
        cert = dir / "cert.pem";
        key = dir / "key.pem";
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-nodes -days 2 -subj /CN=localhost -addext "
                          "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                          key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("openssl req failed");
    }
    ~test_certs()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

inline int select_vorn(SSL*, const unsigned char** out, unsigned char* outlen,
                       const unsigned char* in, unsigned inlen, void*)
{
    static const unsigned char vorn[] = {8, 'v', 'o', 'r', 'n', '/', '1', '.', '1'};
    if (SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, vorn, sizeof vorn, in,
                              inlen) == OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_OK;
    return SSL_TLSEXT_ERR_NOACK;
}

// A server context with the test certificate; with alpn it selects "vorn/1.1".
inline ssl::context server_context(bool alpn = true)
{
    ssl::context ctx(ssl::context::tls_server);
    ctx.use_certificate_chain_file(test_certs::get().cert.string());
    ctx.use_private_key_file(test_certs::get().key.string(), ssl::context::pem);
    if (alpn)
        SSL_CTX_set_alpn_select_cb(ctx.native_handle(), select_vorn, nullptr);
    // No TLS 1.3 session tickets: a client that never reads would hold them unread, and its
    // close would then reset the connection and discard data still in flight to the server.
    SSL_CTX_set_num_tickets(ctx.native_handle(), 0);
    return ctx;
}

inline ssl::context client_context()
{
    return make_client_tls_context(test_certs::get().cert.string());
}

} // namespace vorn::test
