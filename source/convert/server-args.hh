// The upload target of a conversion: who logs in where, and into which repository.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::convert {

struct ServerArgs {
    std::string user;
    std::string password; // the account's password; never printed or logged
    std::string host;
    std::uint16_t port = 0;
    std::string repo;
    std::string api_base;    // empty: requests go under "/api/"
    std::string certificate; // a PEM file of extra trusted certificates; empty: none
};

} // namespace vorn::convert
