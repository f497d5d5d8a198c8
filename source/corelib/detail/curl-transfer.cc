// Easy handles of the transfer thread and the write path into memory files.
#include "curl-transfer.hh"

#include "curl-thread.hh"
#include "vorn/detail/curl-url.hh"
#include "vorn/print.hh"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

namespace vorn {

namespace {

size_t write_callback(char* data, size_t size, size_t count, void* user) noexcept
{
    auto* t = static_cast<CurlTransfer*>(user);
    size_t n = size * count;
    size_t done = 0;
    try {
        mutable_mem_file& buf = t->file->buffer;
        while (done < n) {
            std::span<char> tail = buf.map_tail();
            size_t k = std::min(tail.size(), n - done);
            std::memcpy(tail.data(), data + done, k);
            buf.commit(k);
            done += k;
        }
    } catch (...) {
        // libcurl ends the transfer with a write error when fewer bytes are taken.
        print("Failed to alloc more memory.");
    }
    return done;
}

void check_easy(CURLcode rc)
{
    if (rc != CURLE_OK)
        throw std::system_error(rc, curl_easy_category());
}

} // namespace

CurlTransfer::CurlTransfer(CURLM* m, std::string u, CacheFile* f)
    : multi(m), url(std::move(u)), file(f)
{
    curl_url_PRIV::url_keys keys = curl_url_PRIV::parse_url(url);
    plain_url = std::move(keys.cache_key);
    origin_key = std::move(keys.origin_key);
    https = keys.scheme == "https";
    file_scheme = keys.scheme == "file";
    easy = curl_easy_init();
    if (!easy)
        throw std::runtime_error("Failed to call init CURL easy handle");
    try {
        setup();
        add_to_multi();
    } catch (...) {
        curl_easy_cleanup(easy);
        easy = nullptr;
        throw;
    }
}

CurlTransfer::~CurlTransfer()
{
    try {
        finish(false);
    } catch (...) {
        // A transfer being freed can report nothing more.
    }
}

void CurlTransfer::setup()
{
    // Credentials never travel in the URL: they go only through use_login.
    check_easy(curl_easy_setopt(easy, CURLOPT_URL, plain_url.c_str()));
    check_easy(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "FILE,HTTP,HTTPS"));
    check_easy(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_callback));
    check_easy(curl_easy_setopt(easy, CURLOPT_WRITEDATA, this));
    check_easy(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 10L));
    check_easy(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 120L));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, file->headers);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    std::string ca;
    {
        std::lock_guard lk(file->owner.limits_mutex);
        ca = file->owner.ca_file;
    }
    if (!ca.empty())
        check_easy(curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str()));
}

void CurlTransfer::use_login(const std::string& user, const std::string& password, std::int32_t gen)
{
    login_generation = gen;
    if (!https || user.empty())
        return;
    check_easy(curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)));
    check_easy(curl_easy_setopt(easy, CURLOPT_USERNAME, user.c_str()));
    check_easy(curl_easy_setopt(easy, CURLOPT_PASSWORD, password.c_str()));
}

void CurlTransfer::add_to_multi()
{
    CURLMcode rc = curl_multi_add_handle(multi, easy);
    if (rc != CURLM_OK)
        throw std::system_error(rc, curl_multi_category());
    in_multi = true;
}

void CurlTransfer::remove_from_multi()
{
    if (!in_multi)
        return;
    in_multi = false;
    CURLMcode rc = curl_multi_remove_handle(multi, easy);
    if (rc != CURLM_OK)
        throw std::system_error(rc, curl_multi_category());
}

void CurlTransfer::finish(bool ok)
{
    success = ok;
    // The file is completed even when libcurl refuses to let go of the handle, so that no
    // downloader is left waiting; the error is reported afterwards.
    std::exception_ptr err;
    if (easy) {
        try {
            remove_from_multi();
        } catch (...) {
            err = std::current_exception();
        }
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    if (file)
        complete_file(ok);
    if (err)
        std::rethrow_exception(err);
}

void CurlTransfer::complete_file(bool ok)
{
    CacheFile* f = std::exchange(file, nullptr);
    curl_slist* headers;
    {
        std::lock_guard lk(f->owner.files_mutex);
        --f->refc;
        std::error_code ec;
        if (ok) {
            f->state = CacheFile::Done;
            f->data = mem_file(std::move(f->buffer));
        } else {
            f->state = CacheFile::Failed;
            try {
                f->buffer = mutable_mem_file(true);
            } catch (const std::bad_alloc&) {
                // Left without a buffer; a new transfer makes one.
            }
            ec = std::make_error_code(std::io_errc::stream);
        }
        headers = std::exchange(f->headers, nullptr);
        f->notify(ec);
        f->owner.cached_bytes += static_cast<std::int64_t>(f->data.size());
    }
    curl_slist_free_all(headers);
}

} // namespace vorn
