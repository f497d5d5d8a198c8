// The TLS context of every client program.
#include "vorn/tls-client.hh"

#include "vorn/error.hh"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace vorn {

boost::asio::ssl::context make_client_tls_context(const std::string& extra_ca_file)
{
    boost::asio::ssl::context ctx = make_client_tls_context_without_platform(extra_ca_file);
    add_platform_trust(ctx);
    return ctx;
}

boost::asio::ssl::context make_client_tls_context_without_platform(const std::string& extra_ca_file)
{
    namespace ssl = boost::asio::ssl;
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    boost::system::error_code ec;
    if (!extra_ca_file.empty()) {
        ctx.load_verify_file(extra_ca_file, ec);
        if (ec)
            throw_runtime_error("cannot load certificates from ", extra_ca_file, ": ",
                                ec.message());
    }
    ctx.set_verify_mode(ssl::verify_peer);
    return ctx;
}

void add_platform_trust(boost::asio::ssl::context& ctx)
{
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);
    if (ec)
        throw_runtime_error("cannot use the default certificate store: ", ec.message());
}

boost::system::error_code set_tls_peer_host(SSL* ssl, const std::string& host)
{
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    ::ERR_clear_error();
    bool ok = true;
    if (ec) {
        // The certificate check is set even when SNI refuses the name.
        ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 && ok;
    } else {
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    }
    if (ok)
        return {};
    unsigned long e = ::ERR_get_error();
    ::ERR_clear_error();
    if (e == 0)
        return boost::asio::error::invalid_argument;
    return {static_cast<int>(e), boost::asio::error::get_ssl_category()};
}

} // namespace vorn
