// vorn-gather's server object: one data directory, one listening address, one run.
//
// main builds it from the command line, calls configure() (the data directory, the TLS
// certificate and key, the queued loading of every project) and then run(), which serves the own
// protocol and HTTPS on one port until a stop signal ends it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vorn {

class gather_server {
public:
    struct args {
        std::string dir;        // data directory; empty: the working directory
        std::string host;       // bind host; empty with port 0: loopback, any free port
        std::uint16_t port = 0; // bind port
    };

    explicit gather_server(args a);
    ~gather_server();
    gather_server(const gather_server&) = delete;
    gather_server& operator=(const gather_server&) = delete;

    // Throws CliErrorMsg for the data directory, the certificate and the key, std::runtime_error
    // for the account, project and access-list files.
    void configure();
    // Runs until every connection has ended after a graceful stop (returns false) or until a
    // forced stop (returns true). Throws CliErrorMsg "async_listen(): ..." when nothing could be
    // bound.
    bool run();

    class PRIV;

private:
    std::string _dir;
    std::string _host;
    std::uint16_t _port;
    std::shared_ptr<PRIV> _priv;
};

} // namespace vorn
