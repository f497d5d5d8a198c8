// The TLS context of every client program.
#include "vorn/tls-client.hh"

#include "vorn/error.hh"

#include <openssl/ssl.h>

namespace vorn {

boost::asio::ssl::context make_client_tls_context(const std::string& extra_ca_file)
{
    namespace ssl = boost::asio::ssl;
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);
    if (ec)
        throw_runtime_error("cannot use the default certificate store: ", ec.message());
    if (!extra_ca_file.empty()) {
        ctx.load_verify_file(extra_ca_file, ec);
        if (ec)
            throw_runtime_error("cannot load certificates from ", extra_ca_file, ": ",
                                ec.message());
    }
    ctx.set_verify_mode(ssl::verify_peer);
    return ctx;
}

} // namespace vorn
