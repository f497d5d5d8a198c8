// The text form of a TCP endpoint in the clients' connection messages.
#pragma once

#include "vorn/asio.hh"

#include <string>

namespace vorn {

// "address:port", an IPv6 address in brackets.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

} // namespace vorn
