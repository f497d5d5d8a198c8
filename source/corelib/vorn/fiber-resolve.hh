// Host name look-up from inside a fiber.
#pragma once

#include "vorn/asio.hh"

#include <string>
#include <vector>

namespace vorn {

class fiber_ctx;

// Every address of host (looked up with service "0"; the caller sets the port), waiting in the
// fiber without blocking its thread. A failed look-up leaves its error in ec and gives none.
std::vector<boost::asio::ip::tcp::endpoint>
resolve_in_fiber(fiber_ctx& ctx, boost::asio::ip::tcp::resolver& resolver, const std::string& host,
                 boost::system::error_code& ec);

} // namespace vorn
