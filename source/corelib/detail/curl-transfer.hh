// One running transfer of the transfer thread: a libcurl easy handle writing into the buffer of
// its cache file.
#pragma once

#include "downloader-priv.hh"

#include <chrono>
#include <cstdint>
#include <curl/curl.h>
#include <string>

namespace vorn {

class CurlThread;

struct CurlTransfer {
    // Makes the easy handle, sets it up and adds it to the multi handle. Throws
    // std::runtime_error "Failed to call init CURL easy handle", std::system_error in
    // curl_easy_category for a refused option, in curl_multi_category when it cannot be added.
    CurlTransfer(CURLM* multi, std::string url, CacheFile* file);
    // Finishes as failed (errors ignored).
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    // The easy options of a fresh or reset handle.
    void setup();
    // Credentials for the next request; sent only over https.
    void use_login(const std::string& user, const std::string& password, std::int32_t gen);
    void add_to_multi();
    void remove_from_multi();
    // Removes and frees the easy handle, completes the file (done on success, failed
    // otherwise) and notifies its downloaders. A second call does nothing.
    void finish(bool success);
    void complete_file(bool ok);

    CURLM* multi;
    std::string url;       // as queued (it may carry user and password)
    std::string plain_url; // without user and password: what libcurl is given
    std::string origin_key;
    bool https = false;
    bool file_scheme = false;
    CURL* easy = nullptr;
    bool in_multi = false;
    std::int32_t login_generation = 0;
    char error_buffer[CURL_ERROR_SIZE] = {};
    CacheFile* file;
    bool success = false;
    // While waiting for new credentials: when the wait gives up.
    std::chrono::steady_clock::time_point login_deadline{};
};

} // namespace vorn
