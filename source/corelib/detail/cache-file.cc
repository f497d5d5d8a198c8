// Cache files of the transfer thread and the holds that downloaders keep on them.
#include "curl-thread.hh"

#include <curl/curl.h>

namespace vorn {

CacheFile::CacheFile(CurlThread& o) : owner(o), buffer(false) {}

CacheFile::~CacheFile()
{
    curl_slist_free_all(headers);
}

void CacheFile::notify(std::error_code ec)
{
    // Strong references are dropped only after the walk: a downloader destroyed here releases
    // its entries, which shortens this list.
    std::vector<std::shared_ptr<downloader_PRIV>> hold;
    bool has_data = static_cast<bool>(data) && state == Done;
    for (std::size_t i = downloaders.size(); i-- > 0;) {
        WaiterEntry& e = downloaders[i];
        if (e.released || e.notified)
            continue;
        std::shared_ptr<downloader_PRIV> dl = e.dl.lock();
        if (dl) {
            e.notified = true;
            dl->do_post(ec, e.index, has_data);
            hold.push_back(std::move(dl));
        } else {
            e.dl.reset();
            e.released = true;
        }
    }
}

void FileRef::release() noexcept
{
    if (CacheFile* f = std::exchange(_file, nullptr))
        f->owner.release_ref(f, _pos);
}

void CurlThread::release_ref(CacheFile* f, std::uint32_t pos) noexcept
{
    std::lock_guard lk(files_mutex);
    --f->refc;
    if (pos != 0 && pos <= f->downloaders.size())
        f->downloaders[pos - 1].released = true;
    while (!f->downloaders.empty() && f->downloaders.back().released)
        f->downloaders.pop_back();
}

} // namespace vorn
