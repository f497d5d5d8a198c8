// The value of an HTTP "Authorization" field that logs in with an account's name and password.
#pragma once

#include <string>
#include <string_view>

namespace vorn::convert {

// "Basic " followed by the standard base64 of user, ':' and password.
std::string basic_credentials(std::string_view user, std::string_view password);

} // namespace vorn::convert
