// Inside the downloader: the owner's state, the cache files of the transfer thread and the
// references between them.
//
// Locks, always taken in this order: the thread's input mutex, its file-table lock (recursive),
// a downloader's mutex, the logins mutex. The limits mutex is held alone. A registration leaves
// the file-table lock before it takes the input mutex.
#pragma once

#include "vorn/downloader.hh"
#include "vorn/mem-file.hh"
#include "vorn/weak-executor.hh"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

struct curl_slist;

namespace vorn {

class CurlThread;
struct CacheFile;

// An item's hold on its cache file: the file and the 1-based position of the item's waiter
// entry in the file's list (0: none, the file was done when the item was registered).
class FileRef {
public:
    FileRef() noexcept = default;
    FileRef(CacheFile* file, std::uint32_t pos) noexcept : _file(file), _pos(pos) {}
    FileRef(FileRef&& o) noexcept : _file(std::exchange(o._file, nullptr)), _pos(o._pos) {}
    FileRef& operator=(FileRef&& o) noexcept
    {
        if (this != &o) {
            release();
            _file = std::exchange(o._file, nullptr);
            _pos = o._pos;
        }
        return *this;
    }
    FileRef(const FileRef&) = delete;
    FileRef& operator=(const FileRef&) = delete;
    ~FileRef() { release(); }

    CacheFile* file() const noexcept { return _file; }
    // Lowers the file's reference count and marks the waiter entry released.
    void release() noexcept;

private:
    CacheFile* _file = nullptr;
    std::uint32_t _pos = 0;
};

// One waiter of a cache file.
struct WaiterEntry {
    std::weak_ptr<downloader_PRIV> dl;
    std::uint32_t index;
    bool released = false;
    bool notified = false;
};

struct CacheFile {
    enum State : std::uint32_t { New = 0, Downloading = 1, Done = 2, Failed = 3 };

    explicit CacheFile(CurlThread& o);
    ~CacheFile();
    CacheFile(const CacheFile&) = delete;
    CacheFile& operator=(const CacheFile&) = delete;

    // Completes every live waiter not yet notified (file-table lock held).
    void notify(std::error_code ec);

    CurlThread& owner;
    std::int32_t refc = 0;
    std::int64_t last_access = 0;
    std::uint32_t state = New;
    std::vector<WaiterEntry> downloaders;
    mutable_mem_file buffer;
    mem_file data;
    curl_slist* headers = nullptr;
};

class downloader_PRIV : public downloader_flags {
public:
    struct Item {
        FileRef ref;
        std::uint32_t next = 0;
        std::int32_t progress = 0;
        bool ok = false; // finished with data
    };

    downloader_PRIV() = default;
    ~downloader_PRIV();
    downloader_PRIV(const downloader_PRIV&) = delete;
    downloader_PRIV& operator=(const downloader_PRIV&) = delete;

    // Delivers one finished file (on the transfer thread, file-table lock held).
    void do_post(std::error_code ec, std::uint32_t index, bool has_data);
    // Queues the items whose files were already done at construction.
    void do_check();

    boost::asio::any_io_executor executor;
    // The executor context's shutdown word: completions are queued only while it is open.
    weak_executor_PRIV::word_pair* ctx_words = nullptr;
    std::error_code error;
    std::vector<Item> items;
    std::unique_ptr<downloader::WaitOp> cur_op;
    std::mutex mutex;
    std::int32_t progress_sum = -1;
    bool pending = false;
    std::uint32_t finished = 0;
    std::unordered_set<std::string_view> announced;
    std::uint32_t done_tail = 0; // last item of the finished queue: index + 1

private:
    int progress_locked() const;
    void append_done(std::uint32_t index);
    void complete(std::unique_ptr<downloader::WaitOp> op, std::error_code ec, int progress);
    friend class downloader;
};

} // namespace vorn
