// The commit listing's gzip member, in one stream or in chunks deflated in parallel.
#include "gather/report-gzip.hh"

#include "vorn/assert.hh"
#include "vorn/error.hh"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace vorn {

namespace {

constexpr int level = 4;
constexpr int mem_level = 8;
// The window of deflate, and so the most text that a chunk can refer back to.
constexpr std::size_t window_size = 1 << 15;
// zlib counts its input in 32 bits; longer texts go in pieces of this size.
constexpr std::size_t max_piece = std::size_t(1) << 30;

// The member's header as zlib writes it for these parameters: method deflate, no flags, time
// 0, no extra flags (level 4 is neither the fastest nor the best), operating system unknown.
constexpr unsigned char gzip_header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255};

void init_deflate(z_stream& z, int window_bits)
{
    const int rc = deflateInit2(&z, level, Z_DEFLATED, window_bits, mem_level, Z_DEFAULT_STRATEGY);
    if (rc == Z_MEM_ERROR)
        throw std::bad_alloc();
    if (rc != Z_OK)
        throw_runtime_error("deflateInit2 failed");
}

// Deflates text into out from byte used on, growing out as needed, and ends with flush: when
// it returns zlib has taken all of the text and written all it owes for the flush.
void deflate_into(z_stream& z, std::string& out, std::size_t& used, std::string_view text,
                  int flush)
{
    do {
        const std::size_t n = std::min(text.size(), max_piece);
        const int f = n == text.size() ? flush : Z_NO_FLUSH;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        z.avail_in = static_cast<uInt>(n);
        text.remove_prefix(n);
        for (;;) {
            // Text of this listing compresses to well under a quarter; grow by half again.
            if (out.size() - used < 4096)
                out.resize(std::max<std::size_t>(used + n / 4 + 4096, out.size() + out.size() / 2));
            z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
            z.avail_out = static_cast<uInt>(out.size() - used);
            const uInt before = z.avail_out;
            const int rc = deflate(&z, f);
            used += before - z.avail_out;
            if (rc == Z_STREAM_ERROR)
                throw_runtime_error("deflate failed");
            if (f == Z_FINISH ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0)
                break;
        }
    } while (!text.empty());
}

void put_le32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A raw deflate stream that a worker reuses for every chunk it takes.
class chunk_deflater {
public:
    chunk_deflater() { init_deflate(_z, -15); }
    chunk_deflater(const chunk_deflater&) = delete;
    chunk_deflater& operator=(const chunk_deflater&) = delete;
    ~chunk_deflater() { deflateEnd(&_z); }

    // The deflate bytes of text after the given dictionary, into out.
    void run(std::string_view dictionary, std::string_view text, bool last, std::string& out)
    {
        if (deflateReset(&_z) != Z_OK)
            throw_runtime_error("deflate failed");
        if (!dictionary.empty() &&
            deflateSetDictionary(&_z, reinterpret_cast<const Bytef*>(dictionary.data()),
                                 static_cast<uInt>(dictionary.size())) != Z_OK)
            throw_runtime_error("deflate failed");
        std::size_t used = 0;
        deflate_into(_z, out, used, text, last ? Z_FINISH : Z_SYNC_FLUSH);
        out.resize(used);
    }

private:
    z_stream _z{};
};

struct chunk {
    std::string deflated;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    // Set under the run's mutex: the end of the text (the next chunk's dictionary, which that
    // chunk frees once it holds it) is final, or the chunk gave up before it had a text.
    bool tail_ready = false;
    bool failed = false;
    std::string tail;
    std::exception_ptr error;
};

// The state that the calling thread and the pool jobs share. Chunks are taken in increasing
// order, so a chunk's predecessor is always being worked on by a running thread, which writes
// its tail before it waits for anything: waiting for it cannot deadlock.
struct chunk_run {
    chunk_run(std::size_t n, const gzip_chunk_text& t) : chunks(n), fill(&t), first_failed(n) {}

    std::vector<chunk> chunks;
    const gzip_chunk_text* fill; // called only for a chunk taken while the caller waits
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failed; // the lowest chunk whose text or deflate threw
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t done = 0; // chunks finished or given up, under the mutex

    void fail(std::size_t k)
    {
        std::size_t seen = first_failed.load();
        while (k < seen && !first_failed.compare_exchange_weak(seen, k)) {
        }
    }

    // Ends the text of chunk c: its tail becomes the next chunk's dictionary or, when failed,
    // tells the next chunk to give up. Never throws, so that no chunk waits in vain.
    void publish_tail(chunk& c, std::string&& tail, bool failed) noexcept
    {
        {
            std::lock_guard lock(mutex);
            c.tail = std::move(tail);
            c.failed = failed;
            c.tail_ready = true;
        }
        changed.notify_all();
    }

    // Makes chunk k, or gives it up when an earlier chunk failed.
    void make(std::size_t k, std::optional<chunk_deflater>& z, std::string& text)
    {
        chunk& c = chunks[k];
        if (k > first_failed.load())
            return publish_tail(c, {}, true);
        std::string tail;
        try {
            text.clear();
            (*fill)(k, text);
            c.crc = static_cast<std::uint32_t>(
                crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
            c.size = text.size();
            tail.assign(text, text.size() - std::min(text.size(), window_size));
        } catch (...) {
            c.error = std::current_exception();
            fail(k);
            return publish_tail(c, {}, true);
        }
        publish_tail(c, std::move(tail), false);
        try {
            std::string dictionary;
            if (k > 0) {
                chunk& prev = chunks[k - 1];
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return prev.tail_ready; });
                if (prev.failed)
                    return;
                dictionary.swap(prev.tail);
            }
            if (!z)
                z.emplace();
            z->run(dictionary, text, k + 1 == chunks.size(), c.deflated);
        } catch (...) {
            c.error = std::current_exception();
            fail(k);
        }
    }

    void work()
    {
        std::optional<chunk_deflater> z;
        std::string text;
        for (;;) {
            const std::size_t k = next.fetch_add(1);
            if (k >= chunks.size())
                return;
            make(k, z, text);
            {
                std::lock_guard lock(mutex);
                ++done;
            }
            changed.notify_all();
        }
    }
};

} // namespace

gzip_text::gzip_text(std::string& out) : _out(out)
{
    init_deflate(_z, 15 + 16);
    _header.os = 255;
    deflateSetHeader(&_z, &_header);
}

gzip_text::~gzip_text()
{
    deflateEnd(&_z);
}

void gzip_text::write(std::string_view text)
{
    deflate_into(_z, _out, _used, text, Z_NO_FLUSH);
}

void gzip_text::finish(std::string_view text)
{
    deflate_into(_z, _out, _used, text, Z_FINISH);
    _out.resize(_used);
}

std::string gzip_chunks(std::size_t chunks, const gzip_chunk_text& text,
                        const gzip_helpers& helpers)
{
    vorn_assert(chunks > 0);
    auto run = std::make_shared<chunk_run>(chunks, text);
    if (helpers.executor) {
        const std::size_t jobs = std::min<std::size_t>(helpers.threads, chunks - 1);
        try {
            for (std::size_t i = 0; i < jobs; ++i)
                boost::asio::post(helpers.executor, [run] { run->work(); });
        } catch (...) {
            // Fewer helpers: the calling thread takes what they would have.
        }
    }
    run->work();
    {
        std::unique_lock lock(run->mutex);
        run->changed.wait(lock, [&] { return run->done == chunks; });
    }
    if (const std::size_t k = run->first_failed.load(); k < chunks) {
        // A pool thread may drop the shared state last. The errors are let go of here, so that
        // none is freed there while its thrown copy is in use: the runtime counts an
        // exception's references with atomics that the thread checker cannot see.
        std::exception_ptr error = std::move(run->chunks[k].error);
        for (chunk& c : run->chunks)
            c.error = nullptr;
        std::rethrow_exception(error);
    }

    std::size_t total = sizeof gzip_header + 8;
    for (const chunk& c : run->chunks)
        total += c.deflated.size();
    std::string out;
    out.reserve(total);
    out.append(reinterpret_cast<const char*>(gzip_header), sizeof gzip_header);
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    for (chunk& c : run->chunks) {
        out += c.deflated;
        std::string().swap(c.deflated);
        crc =
            static_cast<std::uint32_t>(crc32_combine64(crc, c.crc, static_cast<z_off64_t>(c.size)));
        size += c.size;
    }
    put_le32(out, crc);
    put_le32(out, static_cast<std::uint32_t>(size));
    return out;
}

} // namespace vorn
