#include "vorn-test/tls-certs.hh"

#include "vorn-test/run-tool.hh"
#include "vorn/tls-client.hh"

#include <openssl/ssl.h>

namespace vorn::test {

void make_certificate(const std::filesystem::path& cert, const std::filesystem::path& key,
                      const std::string& host)
{
    std::string cn = host.empty() ? "localhost" : host;
    std::string alt = host.empty() ? "DNS:localhost,IP:127.0.0.1" : "DNS:" + host;
    tool_output("openssl",
                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-days", "2", "-subj", "/CN=" + cn, "-addext", "subjectAltName=" + alt,
                 "-keyout", key.string(), "-out", cert.string()});
}

test_certs::test_certs() : cert(_dir / "cert.pem"), key(_dir / "key.pem")
{
    make_certificate(cert, key);
}

const test_certs& test_certs::get()
{
    static const test_certs certs;
    return certs;
}

namespace {

// Selects "vorn/1.1" among the protocols a client offers (an ALPN select callback).
int select_vorn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned inlen, void*)
{
    static const unsigned char vorn[] = {8, 'v', 'o', 'r', 'n', '/', '1', '.', '1'};
    if (SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, vorn, sizeof vorn, in,
                              inlen) == OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_OK;
    return SSL_TLSEXT_ERR_NOACK;
}

} // namespace

ssl::context server_context(bool alpn)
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

ssl::context client_context()
{
    return make_client_tls_context(test_certs::get().cert.string());
}

} // namespace vorn::test
