// Throw-away self-signed certificates made with `openssl req`: one per process for the TLS
// contexts of tests and benchmarks, or one written where a server's data directory wants it.
// Free of GoogleTest, so that the benchmarks share it with the tests.
#pragma once

#include "vorn-test/temp-dir.hh"
#include "vorn/asio-ssl.hh"

#include <filesystem>
#include <string>

namespace vorn::test {

namespace ssl = boost::asio::ssl;

// Writes a self-signed certificate for localhost and 127.0.0.1 (CN localhost, subjectAltName
// DNS:localhost and IP:127.0.0.1; an EC P-256 key, valid for two days) to cert, its key to key.
// With a host, the certificate is for that host name alone (CN and subjectAltName DNS:host).
void make_certificate(const std::filesystem::path& cert, const std::filesystem::path& key,
                      const std::string& host = {});

// The certificate of this process, made at first use in a directory removed at exit.
class test_certs {
    temp_dir _dir; // first: cert and key name files in it

public:
    std::filesystem::path cert, key;

    static const test_certs& get();

private:
    test_certs();
};

// A server context with the test certificate; with alpn it selects "vorn/1.1".
ssl::context server_context(bool alpn = true);

// A client context that trusts the test certificate.
ssl::context client_context();

} // namespace vorn::test
