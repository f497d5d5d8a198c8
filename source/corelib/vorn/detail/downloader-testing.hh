// Test hooks of the downloader's transfer thread: lower limits and a look into the cache. They
// act on the process-wide thread, which exists while some execution context holds a downloader
// service (attach makes one).
#pragma once

#include "vorn/asio.hh"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::downloader_testing {

void attach(boost::asio::execution_context& ctx);
void set_limits(std::int64_t cache_bytes, std::uint64_t demand, std::uint64_t predownload);
void set_login_timeout(std::chrono::milliseconds timeout);
std::int64_t cached_bytes();
// True when the URL's file is in the cache and done.
bool is_cached(std::string_view url);

} // namespace vorn::downloader_testing
