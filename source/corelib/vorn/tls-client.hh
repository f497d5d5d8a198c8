// The TLS context of every client program.
#pragma once

#include "vorn/asio-ssl.hh"

#include <string>

namespace vorn {

// TLS 1.2 or newer; the server's certificate chain is verified (verify_peer) against the
// platform's default trust store, which honours SSL_CERT_FILE and SSL_CERT_DIR, and, when
// extra_ca_file is not empty, also against the certificates of that PEM file (the client
// configuration's "client.certificate"). Each connection then names the host it expects
// (connection::impl::set_peer_host), which sets SNI and the host-name check.
// Throws std::runtime_error when the PEM file cannot be read.
boost::asio::ssl::context make_client_tls_context(const std::string& extra_ca_file = {});

} // namespace vorn
