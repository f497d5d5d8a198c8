// The network side of a running conversion over the converter's HTTPS client: every request
// of the scheduler and the upload steps becomes one session of the client, and its answer comes
// back to the conversion's I/O context.
#pragma once

#include "convert/nethelper.hh"
#include "convert/upload-link.hh"

namespace vorn::convert {

class https_link : public upload_link {
public:
    // Connects to server on the loop of io (nothing is sent yet).
    https_link(boost::asio::io_context& io, const ServerArgs& server);

    // The session's step, which names a refused login, is "pending" for a poll, "catalog"
    // for a catalog and "data" for every other upload.
    void get(const std::string& target, answer done) override;
    void put(const std::string& target, mem_file body, answer done) override;

    const network_helper& client() const { return _client; }

private:
    boost::asio::io_context::executor_type _ex;
    network_helper _client;
};

} // namespace vorn::convert
