/*
 * Decodes commits from a stream ahead of the thread that replays them. Whoever sets _decoding
 * under the lock holds the decoding role and may use the stream, _pos and _ended without it;
 * finished chunks pass through _ready. The consumer takes chunks with next() and decodes one
 * itself when none is ready and nobody else is decoding. A failure, including the end of the
 * stream, travels as the last commit of its chunk.
 */
#include "vorn/commit-prefetch.hh"

#include "vorn/error.hh"

#include <ios>
#include <stdexcept>
#include <utility>

namespace vorn {

namespace {

// A chunk is handed over between the threads as a whole: large enough that the lock is rare,
// small enough that the replay starts soon and finds the commits still in the cache.
constexpr std::size_t chunk_commits = 256;
constexpr std::uint64_t chunk_bytes = 256u << 10;

bool ends_reply(const std::vector<decoded_commit>& commits)
{
    return !commits.empty() && commits.back().error;
}

} // namespace

commit_prefetch::commit_prefetch(std::shared_ptr<std::streambuf> sb, poster post,
                                 std::uint32_t max_commits, std::uint64_t max_bytes)
    : _sb(std::move(sb)), _post(std::move(post)), _max_commits(max_commits), _max_bytes(max_bytes)
{
    const auto pos = _sb->pubseekoff(0, std::ios::cur, std::ios::in);
    _pos = pos > 0 ? static_cast<std::uint64_t>(pos) : 0;
}

void commit_prefetch::start()
{
    {
        std::lock_guard lk(_mtx);
        if (_posted)
            return;
        _posted = true;
    }
    post_run();
}

// Call with _posted already set and the lock released, because a poster that runs the task at once
// would lock _mtx again in run_ahead. The captured shared_ptr keeps this object alive until the
// task is done.
void commit_prefetch::post_run()
{
    try {
        _post([self = shared_from_this()] { self->run_ahead(); });
    } catch (...) {
        // Nothing runs ahead; the consumer decodes for itself.
        std::lock_guard lk(_mtx);
        _posted = false;
    }
}

void commit_prefetch::run_ahead()
{
    std::unique_lock lk(_mtx);
    _posted = false;
    if (_decoding || _finished || _stopped)
        return;
    _decoding = true;
    try {
        // The limits are tested before a chunk is decoded, so the queue can exceed them by one
        // chunk. A stop likewise takes effect between chunks.
        while (!_stopped && !_finished && _queued_commits < _max_commits &&
               _queued_bytes < _max_bytes) {
            lk.unlock();
            chunk c = decode_chunk();
            lk.lock();
            _queued_commits += c.commits.size();
            _queued_bytes += c.bytes;
            _finished = ends_reply(c.commits);
            _ready.push_back(std::move(c));
            _cv.notify_all();
        }
    } catch (...) {
        // Out of memory outside a commit: the consumer decodes the rest and meets it there.
        if (!lk.owns_lock())
            lk.lock();
    }
    _decoding = false;
    _cv.notify_all();
}

decoded_commit& commit_prefetch::next()
{
    // _cur and _at are used by the consumer alone and need no lock. The returned reference holds
    // until a later call replaces _cur.
    if (_at < _cur.commits.size())
        return _cur.commits[_at++];
    bool restart = false;
    {
        std::unique_lock lk(_mtx);
        _cv.wait(lk, [this] { return !_ready.empty() || !_decoding; });
        // Queued chunks go first, since they precede in the stream whatever would be decoded now.
        if (!_ready.empty()) {
            _cur = std::move(_ready.front());
            _ready.pop_front();
            _queued_commits -= _cur.commits.size();
            _queued_bytes -= _cur.bytes;
        } else {
            // Nobody decodes: this thread takes the role for one chunk.
            _decoding = true;
            lk.unlock();
            chunk c;
            try {
                c = decode_chunk();
            } catch (...) {
                // Giving the role back is essential: with _decoding left set and no chunk ready,
                // the next call would wait forever.
                lk.lock();
                _decoding = false;
                _cv.notify_all();
                throw;
            }
            lk.lock();
            _decoding = false;
            _finished = _finished || ends_reply(c.commits);
            _cur = std::move(c);
            _cv.notify_all();
        }
        restart = should_restart();
    }
    if (restart)
        post_run();
    _at = 0;
    return _cur.commits[_at++];
}

void commit_prefetch::stop()
{
    std::lock_guard lk(_mtx);
    _stopped = true;
}

// Needs the lock held. Waiting until the queue is down to half avoids posting a task for each
// chunk taken: with a limit of 1000 commits it restarts at 500 or fewer. On true, _posted is set
// and the caller must call post_run.
bool commit_prefetch::should_restart()
{
    if (_posted || _decoding || _finished || _stopped || _queued_commits > _max_commits / 2 ||
        _queued_bytes > _max_bytes / 2)
        return false;
    _posted = true;
    return true;
}

commit_prefetch::chunk commit_prefetch::decode_chunk()
{
    chunk c;
    // Reserving up front makes a lack of memory for the list show before the stream is touched, so
    // no commit is lost.
    c.commits.reserve(chunk_commits);
    const std::uint64_t start = _pos;
    // The first pass always runs, so a chunk holds at least one commit, which next() relies on.
    // Once _ended is set, that one is an error entry and the stream is not read.
    while (c.commits.size() < chunk_commits && _pos - start < chunk_bytes) {
        decoded_commit& d = c.commits.emplace_back();
        try {
            if (_ended || !d.ci.load(*_sb))
                throw_runtime_error("commit file no commit info");
            // Set between the two loads so that the consumer can tell a bad payload, whose id is
            // still usable, from a missing commit header.
            d.header = true;
            d.payload = load_any_delta<std::logic_error>(d.ci.type, *_sb, "commit file no delta");
        } catch (...) {
            d.error = std::current_exception();
            _ended = true;
            break;
        }
        const auto pos = _sb->pubseekoff(0, std::ios::cur, std::ios::in);
        _pos = pos > 0 ? static_cast<std::uint64_t>(pos) : 0;
        d.end = _pos;
    }
    c.bytes = _pos - start;
    return c;
}

} // namespace vorn
