// Evaluator training: sample balancing, the batch producers and the trainer's batch source.
#include "trace/train-evaluator.hh"

#include "trace/batch-queue.hh"
#include "trace/compute.hh"
#include "trace/models.hh"
#include "trace/samples.hh"
#include "vorn/nrrd-output.hh"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorn::trace {

namespace {

// Caps the queue at 1,024 batches or a quarter of physical memory, whichever is smaller. A batch
// takes 2,359,360 floats, or 9,437,440 bytes, so a machine with 16 GiB gets 455 batches and the
// full 1,024 needs about 36 GiB.
std::size_t default_queue_capacity()
{
    std::size_t cap = 1024;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    // sysconf gives -1 for a value it cannot determine; the cap then stays at 1,024.
    if (pages > 0 && page > 0) {
        const double quarter = static_cast<double>(pages) * static_cast<double>(page) / 4;
        const auto fit = static_cast<std::size_t>(quarter / (training_batch_floats * 4.0));
        cap = std::min(cap, fit);
    }
    return std::max<std::size_t>(cap, 2);
}

// The private directory of the item dumps, made on first use under $TMPDIR.
class dump_dir {
public:
    const std::string& path()
    {
        // If the directory cannot be made, the exception leaves the flag unset, so the next call
        // tries again.
        std::call_once(_once, [this] {
            const char* tmp = std::getenv("TMPDIR");
            std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-train-XXXXXX";
            // mkdtemp replaces the X's in place, so it needs a writable string, and tmpl holds the
            // real name afterwards.
            if (!::mkdtemp(tmpl.data()))
                throw std::runtime_error("cannot create the dump directory " + tmpl);
            _path = tmpl;
            std::fprintf(stderr, "training dumps in %s\n", _path.c_str());
        });
        return _path;
    }

private:
    std::once_flag _once;
    std::string _path;
};

// State shared by the producer threads and the trainer. It only refers to the sample list, so the
// list must outlive it and no producer may still run when either goes away.
struct training {
    const std::vector<Sample>& list;
    batch_queue queue;
    std::mutex cursor_mutex;
    // Index of the next sample to hand out, below list.size(); read and advanced only under
    // cursor_mutex once producers run.
    std::size_t cursor = 0;
    dump_dir dumps;
};

struct flips {
    bool x, y, z, t;
};

// Takes the lowest bit of four separate draws, so a fixed seed gives a fixed sequence of
// orientations.
flips draw_flips(std::mt19937& rng)
{
    flips f{};
    f.x = rng() & 1;
    f.y = rng() & 1;
    f.z = rng() & 1;
    f.t = rng() & 1;
    return f;
}

// The source index of every element for one draw of flips: x' = 47 - x with the x flip, y'
// and z' likewise; with the transposition x' and y' swap roles.
class flip_map {
public:
    explicit flip_map(const flips& f)
    {
        for (std::size_t y = 0; y < patch_y; ++y)
            for (std::size_t x = 0; x < patch_x; ++x) {
                // With only the x flip, the element at x = 0, y = 1 reads index 47 + 48 * 1 = 95;
                // with the transposition as well it reads 1 + 48 * 47 = 2257. Swapping the roles
                // stays in range only because patch_x equals patch_y.
                const std::size_t xs = f.x ? patch_x - 1 - x : x;
                const std::size_t ys = f.y ? patch_y - 1 - y : y;
                _xy[x + patch_x * y] =
                    static_cast<std::uint16_t>(f.t ? ys + patch_x * xs : xs + patch_x * ys);
            }
        for (std::size_t z = 0; z < patch_z; ++z)
            _z[z] = static_cast<std::uint32_t>(patch_x * patch_y * (f.z ? patch_z - 1 - z : z));
    }
    // dst[i] = src[source of i] * s + (add ? add[i] * t : 0)
    void apply(float* dst, const float* src, double s, const float* add, double t) const
    {
        constexpr std::size_t plane = patch_x * patch_y;
        for (std::size_t z = 0; z < patch_z; ++z) {
            // Only src goes through the index map; add is read at the position being written. So
            // dst may be the same array as add, but not as src, whose elements would be
            // overwritten before they are read.
            const float* from = src + _z[z];
            float* to = dst + plane * z;
            const float* also = add ? add + plane * z : nullptr;
            for (std::size_t i = 0; i < plane; ++i)
                to[i] = static_cast<float>(from[_xy[i]] * s + (also ? also[i] * t : 0.0));
        }
    }

private:
    std::array<std::uint16_t, patch_x * patch_y> _xy;
    std::array<std::uint32_t, patch_z> _z;
};

// The file name carries only the item's class, such as convinput-samp-00000002-.nrrd, so later
// items of a class replace earlier ones and each class keeps its latest dump.
void dump_batch(training& t, const FloatBuffer& batch)
{
    const std::string& dir = t.dumps.path();
    for (std::size_t k = 0; k < training_batch_items; ++k) {
        const float* item = batch.data() + k * training_item_floats;
        char name[64];
        std::snprintf(name, sizeof name, "convinput-samp-%08zu-.nrrd",
                      static_cast<std::size_t>(item[patch_floats]));
        const std::string final_path = dir + "/" + name;
        // Written under a temporary name and renamed once the inner scope has closed the stream,
        // so the final name does not show a half-written dump.
        const std::string temp_path = final_path + ".tmp";
        {
            std::ofstream out(temp_path, std::ios::binary | std::ios::trunc);
            if (!out)
                throw std::runtime_error("failed to open " + temp_path);
            nrrd_output nrrd(out, true);
            nrrd.finish_impl(item, cube_type::f32, patch_x, patch_y, patch_z, patch_x * 4,
                             patch_x * patch_y * 4);
        }
        if (std::rename(temp_path.c_str(), final_path.c_str()) != 0)
            throw std::runtime_error("failed to rename " + temp_path);
    }
}

// Fills batches until the queue refuses one. Errors are thrown to the thread's entry function,
// which passes them to the queue.
void produce(training& t, unsigned index, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<float> a(patch_floats), b(patch_floats);
    const std::size_t size = t.list.size();
    for (std::size_t n = 0;; ++n) {
        FloatBuffer batch(training_batch_floats);
        for (std::size_t k = 0; k < training_batch_items; ++k) {
            float* item = batch.data() + k * training_item_floats;
            float cls;
            do {
                std::size_t idx;
                {
                    // The lock covers only the cursor, so producers take successive samples but
                    // decompress them in parallel.
                    std::lock_guard lock(t.cursor_mutex);
                    idx = t.cursor;
                    t.cursor = (t.cursor + 1) % size;
                }
                const Sample& s = t.list[idx];
                if (!decompress_floats(a.data(), patch_bytes, s))
                    throw std::runtime_error("failed to compress and decompress");
                cls = s.label < 0 ? 1.0f : s.label == 0 ? 2.0f : 3.0f;
                // Of the positive samples, 11 in 15 get a second patch laid over them; the others
                // stay clean.
                if (s.label > 0 && rng() % 15 < 11) {
                    // The partner lies 10,000 to 19,999 places further on, wrapping at the end:
                    // with 6,000 samples, index 5 and a draw of 123 give 10,128 % 6,000 = 4,128.
                    const std::size_t j = (idx + rng() % 10000 + 10000) % size;
                    const Sample& s2 = t.list[j];
                    if (!decompress_floats(b.data(), patch_bytes, s2))
                        throw std::runtime_error("failed to compress and decompress 2");
                    // Only the partner is turned here, so the two patches meet in varying relative
                    // orientation; the sum is turned as a whole further down.
                    const flip_map f(draw_flips(rng));
                    const double sa = calc_intensity_scale(a.data(), patch_floats);
                    const double sb = calc_intensity_scale(b.data(), patch_floats);
                    f.apply(a.data(), b.data(), sb, a.data(), sa); // element-wise: in place is fine
                    // A background partner leaves the edge clean; any other partner makes the item
                    // class 2.0.
                    cls = s2.label < 0 ? 3.0f : 2.0f;
                }
                // Computed again because a may now hold the sum of two scaled patches.
                const double s_final = calc_intensity_scale(a.data(), patch_floats);
                flip_map(draw_flips(rng)).apply(item, a.data(), s_final, nullptr, 0);
                // The class goes into the item's last float, index 36,864. The loop condition then
                // discards half of the background items, and the next sample overwrites the same
                // slot.
                item[patch_floats] = cls;
            } while (cls == 1.0f && rng() % 2 == 0);
        }
        if (n % 1024 == 0 && index == 0) {
            std::fprintf(stderr, "gen_batches: %zu\n", n);
            dump_batch(t, batch);
        }
        if (!t.queue.push(std::move(batch)))
            return;
    }
}

// Appends a shuffled, capped share of each label sign to list, so one frequent sign in a file
// cannot crowd out the others.
void load_balanced(const char* file, std::mt19937& gen, std::vector<Sample>& list)
{
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open())
        throw std::runtime_error("failed to load samples");
    std::vector<Sample> samples;
    if (!load_samples(samples, in))
        throw std::runtime_error("failed to load samples");
    std::vector<Sample> groups[3]; // positive, zero, negative
    for (Sample& s : samples)
        groups[s.label > 0 ? 0 : s.label == 0 ? 1 : 2].push_back(std::move(s));
    std::size_t m = groups[0].size();
    for (auto& g : groups) {
        std::shuffle(g.begin(), g.end(), gen);
        m = std::min(m, g.size());
    }
    // With groups of 30,000, 4,000 and 500 samples, m rises from 500 to 2,000 and the limit
    // becomes 11,000, so 11,000, 4,000 and 500 are kept.
    m = std::max<std::size_t>(m, 2000);
    for (auto& g : groups) {
        const std::size_t keep = std::min(g.size(), 5 * m + 1000);
        std::move(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(keep),
                  std::back_inserter(list));
    }
    std::fprintf(stderr, "load samp: %zu\n", list.size());
}

} // namespace

int train_evaluator(const std::filesystem::path& params, int count, const char* const* argv,
                    const evaluator_training_options& options)
{
    std::random_device rd("default");
    std::mt19937 gen(rd());
    std::vector<Sample> list;
    for (int i = 0; i < count; ++i)
        load_balanced(argv[i], gen, list);
    if (list.empty())
        throw std::runtime_error("no samples loaded");
    // The list is still grouped by file and label sign; without this shuffle the producers'
    // sequential walk would yield one-sided batches.
    std::shuffle(list.begin(), list.end(), gen);

    auto evaluator = Evaluator::create();
    {
        // A parameter file that cannot be opened is no error: training then starts from the
        // evaluator as created.
        std::ifstream in(params, std::ios::binary);
        if (in.is_open())
            evaluator->load(in);
    }

    training t{list,
               batch_queue(options.max_batches ? options.max_batches : default_queue_capacity()),
               {},
               0,
               {}};
    t.cursor = gen() % list.size();
    // hardware_concurrency may return 0 when the number is unknown.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const unsigned producers = options.producers ? options.producers : hw;

    std::vector<std::thread> threads;
    // Stops and joins the producers on every way out, so no thread outlives the training list.
    struct joiner {
        training& t;
        std::vector<std::thread>& threads;
        ~joiner()
        {
            // Stopping comes first because a producer leaves its loop only when a push is refused
            // or an error is thrown; joining before that could wait forever.
            t.queue.stop();
            for (auto& th : threads)
                th.join();
        }
    } join_all{t, threads};
    for (unsigned i = 0; i < producers; ++i) {
        // Seeds are drawn on this thread, so gen is never shared and each producer has its own
        // random sequence.
        const std::uint32_t seed = static_cast<std::uint32_t>(gen());
        threads.emplace_back([&t, i, seed] {
            try {
                produce(t, i, seed);
            } catch (...) {
                // An exception leaving a thread function would terminate the process, so it is
                // stored in the queue and rethrown after the join.
                t.queue.fail(std::current_exception());
            }
        });
    }

    std::exception_ptr train_error;
    try {
        evaluator->train([&t] { return t.queue.pop(); }, params);
    } catch (...) {
        train_error = std::current_exception();
    }
    t.queue.stop();
    for (auto& th : threads)
        th.join();
    // Leaves nothing for the joiner's destructor, which would otherwise join the same threads
    // twice.
    threads.clear();
    // The trainer's own error takes precedence; a producer's error is still reported when train
    // returned normally.
    if (train_error)
        std::rethrow_exception(train_error);
    if (auto e = t.queue.error())
        std::rethrow_exception(e);
    return 0;
}

} // namespace vorn::trace
