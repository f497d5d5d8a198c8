// The Asio service whose first instance in the process starts the transfer thread and whose last
// shutdown stops and joins it.
#pragma once

#include "vorn/asio.hh"

namespace vorn {

class DownloadService : public boost::asio::execution_context::service {
public:
    using key_type = DownloadService;
    static boost::asio::execution_context::id id;

    // Throws std::system_error in curl_easy_category when libcurl cannot be initialised.
    explicit DownloadService(boost::asio::execution_context& ctx);
    ~DownloadService() override;

    void shutdown() override;

private:
    bool _counted = false;
};

} // namespace vorn
