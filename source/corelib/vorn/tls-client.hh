// The TLS context of every client program.
#pragma once

#include "vorn/asio-ssl.hh"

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
// certificates of extra_ca_file (throws as above when they cannot be read); the second adds the
// platform's store (throws std::runtime_error when it cannot be used). No connection may use the
// context before the second step has ended.
boost::asio::ssl::context
make_client_tls_context_without_platform(const std::string& extra_ca_file);
void add_platform_trust(boost::asio::ssl::context& ctx);

// Names the host a client connection expects, before its handshake: a host name is sent as SNI
// and the certificate must match it (no partial wildcards); an IP address is not sent and the
// certificate must hold that address. Gives the TLS layer's error when it refuses the name (for
// instance one longer than 255 bytes), else none.
boost::system::error_code set_tls_peer_host(SSL* ssl, const std::string& host);

} // namespace vorn
