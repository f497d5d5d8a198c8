// Test hooks of the transfer thread.
#include "vorn/detail/downloader-testing.hh"

#include "curl-thread.hh"
#include "download-service.hh"
#include "vorn/detail/curl-url.hh"

namespace vorn::downloader_testing {

void attach(boost::asio::execution_context& ctx)
{
    boost::asio::use_service<DownloadService>(ctx);
}

void set_limits(std::int64_t cache_bytes, std::uint64_t demand, std::uint64_t predownload)
{
    CurlThread& t = CurlThread::current();
    std::lock_guard lk(t.limits_mutex);
    t.cache_limit = cache_bytes;
    t.demand_limit = demand;
    t.predl_limit = predownload;
}

void set_login_timeout(std::chrono::milliseconds timeout)
{
    CurlThread& t = CurlThread::current();
    std::lock_guard lk(t.limits_mutex);
    t.login_timeout = timeout;
}

std::int64_t cached_bytes()
{
    CurlThread& t = CurlThread::current();
    std::lock_guard lk(t.files_mutex);
    return t.cached_bytes;
}

bool is_cached(std::string_view url)
{
    CurlThread& t = CurlThread::current();
    std::string key = curl_url_PRIV::cache_key(url);
    std::lock_guard lk(t.files_mutex);
    auto it = t.files.find(key);
    return it != t.files.end() && it->second->state == CacheFile::Done;
}

} // namespace vorn::downloader_testing
