// Inside the cube builder: the state shared by callers and the load thread, the load jobs and
// the process-wide registry through which builders share the cubes they assemble.
//
// Locks, in this order when held together: req_mutex, res_mutex; req_mutex, the registry's M.
#pragma once

#include "vorn/cube-builder.hh"
#include "vorn/downloader.hh"
#include "vorn/weak-executor.hh"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn {

struct LoadRequest {
    std::uint64_t chan = 0;
    bool big = false;
    std::string location;
    std::array<std::uint32_t, 3> offset{0, 0, 0};
    std::array<std::uint32_t, 3> cube_size{0, 0, 0};
    std::array<std::uint32_t, 3> counts{1, 1, 1};

    std::uint64_t cube_count() const { return std::uint64_t{counts[0]} * counts[1] * counts[2]; }
    // The same load: location, offset and counts agree.
    template <class T>
    bool matches(const T& o) const
    {
        return location == o.location && offset == o.offset && counts == o.counts;
    }
};

// The cube being assembled for one region, shared by the jobs of every builder that loads it.
struct CubeData {
    enum PartState : int { Free = 0, Loading = 1, Loaded = 2, Failed = 3 };

    std::vector<int> states;
    std::string location;
    std::array<std::uint32_t, 3> offset{0, 0, 0};
    vorn::cube cube;
    vorn::cube finished;
    std::uint64_t done = 0;
    std::uint64_t failed = 0;
};

class CubeDataRegistry {
public:
    std::shared_ptr<CubeData> get_or_create(const std::string& location,
                                            const std::array<std::uint32_t, 3>& offset,
                                            std::size_t parts);
    // Moves part k from `from` to `to` when it is in `from`; returns the state found.
    int change_state(CubeData& data, std::size_t k, int from, int to);
    // Ends the loading of part k (state 1) as loaded or failed and counts it, in one step, and
    // wakes every waiter.
    void finish_part(CubeData& data, std::size_t k, bool ok);

    std::list<std::weak_ptr<CubeData>> entries;
    std::mutex M;
    std::condition_variable CV;
};

// The registry while some builder exists.
CubeDataRegistry* cube_registry() noexcept;

class cube_builder_PRIV;

// One wait for a job's downloader; the builder's destructor can end it.
struct WaitSlot {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool cancelled = false;
    std::error_code ec;
    int progress = 0;
};

struct LoadData : LoadRequest {
    struct Part {
        std::uint32_t k, ix, iy, iz;
    };

    explicit LoadData(const LoadRequest& r) : LoadRequest(r) {}

    // The next finished file of the downloader (see the load thread).
    std::pair<std::unique_ptr<Streambuf>, int> waitForFile(cube_builder_PRIV* priv);

    std::shared_ptr<CubeData> data;
    std::vector<std::string> urls;
    std::vector<Part> parts;
    std::unique_ptr<downloader> dl;
    int wait_state = 0;
};

class cube_builder_PRIV {
public:
    cube_builder_PRIV(const boost::asio::any_io_executor& ex, boost::asio::thread_pool& p);
    ~cube_builder_PRIV();

    // Stores a request under its key and wakes the load thread.
    void store(int key, LoadRequest&& r);
    // Wakes a load thread that waits for other builders' parts.
    void poke_registry();

    void post_progress(int progress);
    void notify_finish(std::error_code ec, std::int64_t numerator, std::int64_t denominator);
    void post_op(std::unique_ptr<cube_builder::WaitOp> op, std::error_code ec, int progress);

    std::atomic<int> has_results{0};
    std::thread load_thread;
    boost::asio::any_io_executor executor;
    weak_executor_PRIV::word_pair* ctx_words = nullptr;
    boost::asio::thread_pool& pool;
    CubeDataRegistry* registry = nullptr;

    std::mutex req_mutex;
    std::condition_variable req_cv;
    bool stop = false;
    std::map<int, LoadRequest> requests;
    std::int64_t requested = 0;
    std::int64_t finished_cubes = 0;
    // Changes with every request and cancel; a load thread waiting for other jobs watches it.
    std::atomic<std::uint64_t> req_gen{0};
    std::atomic<bool> stopping{false};

    std::mutex res_mutex;
    std::vector<cube_builder::Result> results_in, results_out;
    std::size_t results_read = 0;
    std::unique_ptr<cube_builder::WaitOp> pending_op;
    int progress = -1;
    bool ready = false;
    // The first error notified while no wait was registered, kept for the next wait.
    std::error_code ready_ec;

    // The wait of the load thread for its downloader, if one is in progress.
    std::mutex slot_mutex;
    std::shared_ptr<WaitSlot> slot;

    std::size_t queued_results_locked() const
    {
        return results_in.size() + results_out.size() - results_read;
    }
};

// The body of the load thread.
void load_thread_main(cube_builder_PRIV* priv);

} // namespace vorn
