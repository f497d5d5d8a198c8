// The commits of a GET.COMMITS reply read ahead of their replay: one thread-pool job decodes the
// headers and payloads while the catch-up's jobs replay the commits decoded before them, and it
// goes on while the model is published. The replay then spends no time on the reply's coding.
#pragma once

#include "vorn/commit-info.hh"
#include "vorn/delta.hh"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <streambuf>
#include <vector>

namespace vorn {

// One commit of the reply as the decoding left it.
struct decoded_commit {
    commit_info ci;
    any_delta payload;
    std::uint64_t end{};      // the stream position after the commit
    bool header{};            // ci was read (an error then belongs to the payload)
    std::exception_ptr error; // the commit could not be read; nothing follows it
};

// Reads the commits of sb in order. Any number of threads may call run_ahead; one consumer at a
// time calls next (successive consumers on different threads need an order between them, as
// the jobs of one catch-up have). The decoding never waits for the consumer: it pauses once
// max_commits or max_bytes lie decoded and not taken, and the consumer starts it again through
// post once half of them are taken. Without a thread decoding, next decodes on its own thread.
class commit_prefetch : public std::enable_shared_from_this<commit_prefetch> {
public:
    using poster = std::function<void(std::function<void()>)>;

    commit_prefetch(std::shared_ptr<std::streambuf> sb, poster post,
                    std::uint32_t max_commits = 8192, std::uint64_t max_bytes = 4u << 20);
    commit_prefetch(const commit_prefetch&) = delete;
    commit_prefetch& operator=(const commit_prefetch&) = delete;

    // Posts a job that decodes ahead.
    void start();
    // Decodes ahead on the calling thread until the limits are reached, the reply ends or
    // fails, or stop() is called; returns at once when another thread decodes.
    void run_ahead();
    // The next commit of the reply; it stays valid until the next call. After the last commit
    // (or a failed one) an entry with the error: an ended reply gives the header's error,
    // std::runtime_error "commit file no commit info". A payload error is
    // std::runtime_error "commit file no delta" or std::logic_error for its type.
    decoded_commit& next();
    // No more decoding ahead: a job running ahead ends after its current chunk.
    void stop();

private:
    struct chunk {
        std::vector<decoded_commit> commits;
        std::uint64_t bytes{};
    };
    // Decodes the next chunk; only the thread that holds the decoding role (_decoding) calls it.
    chunk decode_chunk();
    // Whether a paused decoding should go on (under _mtx); marks the job posted.
    bool should_restart();
    void post_run();

    // Touched only by the holder of the decoding role.
    std::shared_ptr<std::streambuf> _sb;
    std::uint64_t _pos{};
    bool _ended{}; // the terminal entry was decoded

    const poster _post;
    const std::uint32_t _max_commits;
    const std::uint64_t _max_bytes;

    std::mutex _mtx;
    std::condition_variable _cv;
    std::deque<chunk> _ready;
    std::uint64_t _queued_commits{};
    std::uint64_t _queued_bytes{};
    bool _decoding{};
    bool _posted{};
    bool _finished{}; // the terminal entry is queued or taken
    bool _stopped{};

    // The consumer's chunk.
    chunk _cur;
    std::size_t _at{};
};

} // namespace vorn
