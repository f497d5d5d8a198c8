/*
 * Formats a TCP endpoint as address:port, bracketing IPv6 addresses so their colons stay apart
 * from the port's.
 */
#include "vorn/endpoint-text.hh"

namespace vorn {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep)
{
    const std::string addr = ep.address().to_string();
    const std::string port = std::to_string(ep.port());
    return ep.address().is_v6() ? "[" + addr + "]:" + port : addr + ":" + port;
}

} // namespace vorn
