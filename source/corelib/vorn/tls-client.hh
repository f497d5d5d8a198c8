// The TLS context of every client program.
#pragma once

#include "vorn/asio-ssl.hh"

#include <functional>
#include <openssl/ssl.h>
#include <string>

namespace vorn {

// TLS 1.2 or newer; the server's certificate chain is verified (verify_peer) against the
// platform's default trust store, which honours SSL_CERT_FILE and SSL_CERT_DIR, and, when
// extra_ca_file is not empty, also against the certificates of that PEM file (the client
// configuration's "client.certificate"). Each connection then names the host it expects
// (connection::impl::set_peer_host), which sets SNI and the host-name check.
// Throws std::runtime_error when the PEM file cannot be read.
boost::asio::ssl::context make_client_tls_context(const std::string& extra_ca_file = {});

// The same context in two steps, for a program that has other work to do first: reading the
// platform's store takes tens of milliseconds. The first step gives the context with only the
// certificates of extra_ca_file (throws as above when they cannot be read). The second gives it
// the platform's store without reading it: the store's certificate file is read once, by the
// returned call (on a thread of the caller's choice, ahead of need) or else by the first
// verification that looks for a certificate the context does not hold, which waits for a reading
// under way. The context may be used at once, and a server whose chain ends in a certificate of
// extra_ca_file is verified without waiting. The returned call throws std::bad_alloc when memory
// runs out (the verification then reads the file itself).
boost::asio::ssl::context
make_client_tls_context_without_platform(const std::string& extra_ca_file);
std::function<void()> defer_platform_trust(boost::asio::ssl::context& ctx);

// Names the host a client connection expects, before its handshake: a host name is sent as SNI
// and the certificate must match it (no partial wildcards); an IP address is not sent and the
// certificate must hold that address. Gives the TLS layer's error when it refuses the name (for
// instance one longer than 255 bytes), else none.
boost::system::error_code set_tls_peer_host(SSL* ssl, const std::string& host);

} // namespace vorn
