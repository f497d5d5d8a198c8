// Detector training: the training lists that name catalogs and SWC reconstructions, the sample
// store built from them, the image sampler that fetches cubes on a thread of its own, the batch
// provider that cuts image and label patches, and the training run.
#pragma once

#include "trace/models.hh"
#include "vorn/catalog.hh"
#include "vorn/cube.hh"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn::trace {

// One SWC node as a training sample, in the voxel frame of its channel.
struct ProbeSample {
    std::int64_t id = 0;
    std::int32_t label = 0; // 0 two connections, 1 one, 2 three or more, 3 root
    double x = 0, y = 0, z = 0;
    double r = 0;
    std::int64_t parent = -1; // index into the samples, -1 for none
    std::int32_t source = 0;  // 1-based index into the sources
    std::int32_t channel = 0; // 1-based
    std::vector<std::pair<std::int64_t, std::uint8_t>> connections; // the children
};

struct SwcSource {
    std::int32_t channel = 0;
    std::int64_t begin = 0, end = 0; // sample indices
    std::string path;
};

struct ProbeCube {
    std::uint32_t channel = 0;
    std::array<std::uint32_t, 3> offset{};
    std::array<std::uint32_t, 3> size{};
    bool visited = false;
    std::uint32_t coverage = 0; // cycles sampled, plus 9999 per rejection
    std::vector<std::uint64_t> members;
};

inline constexpr std::array<std::uint32_t, 3> probe_patch_size{193, 193, 47};
inline constexpr std::size_t probe_image_floats = 193 * 193 * 47;
inline constexpr std::size_t probe_label_floats = 193 * 193 * 95;

struct ProbePatch {
    std::vector<float> image; // 193 × 193 × 47
    std::vector<float> label; // 193 × 193 × 95
};

// The truncated voxel position of a sample in its channel's entry.
std::array<std::int64_t, 3> probe_voxel(const cube_info& entry, const ProbeSample& s);

// Fetches cubes with a cube builder that runs on a thread of its own.
class ImageSampler {
public:
    ImageSampler();
    ~ImageSampler();
    ImageSampler(const ImageSampler&) = delete;
    ImageSampler& operator=(const ImageSampler&) = delete;

    // The cube of channel chan (1-based) at offset (a region of 3 cubes per axis for a pattern
    // channel, the whole file otherwise); std::runtime_error "error get cube" when it fails.
    std::future<vorn::cube> request(std::uint32_t chan, std::array<std::uint32_t, 3> offset);
    // Stops the worker and joins it; later requests fail.
    void shutdown();

    // Filled while the training lists are read, before any request.
    std::vector<cube_info> channels;

private:
    struct state;
    std::unique_ptr<state> _s;
};

// The sample store and list reader of one detector training run.
class Helper {
public:
    Helper();
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // Reads a training list with its includes, adding its groups to the store. Throws
    // std::runtime_error for every fault of the list ("wrong line", "unknown cmd", ...).
    void read_list(const std::filesystem::path& path);
    // Adds the samples of one SWC file to channel; std::runtime_error on failure ("failed to
    // read file", "err" for a node with more than 10 children).
    void add_swc(const std::string& path, std::uint32_t channel, bool use_radius);
    // Adds the sampling cubes of a channel and prints "hits <n>".
    void add_cubes(std::uint32_t channel);
    // Writes the statistics of the collected samples on stderr.
    void print_statistics() const;
    // Loads existing detector parameters and trains the detector with the batch provider.
    void train_probe(const std::filesystem::path& params);
    // The batch provider: up to 4 patches; every set of patches is served twice, in two orders.
    DetectorBatch next_batch();

    struct list_entry {
        std::unique_ptr<std::ifstream> stream;
        std::filesystem::path path;
        int line = 0;
    };

    std::array<double, 3> voxel_size{1, 1, 1};
    std::shared_ptr<ImageSampler> sampler;
    std::shared_ptr<Detector> detector;
    std::unordered_map<std::uint32_t, bool> force;
    std::vector<ProbeSample> samples;
    std::vector<SwcSource> sources;
    std::vector<ProbeCube> cubes;
    std::vector<list_entry> files_stk;
    // Pause before fetching a cube again after a failure.
    std::chrono::milliseconds fetch_retry_delay{100000};

private:
    bool force_of(std::uint32_t channel) const;
    void new_cycle();
    bool sample_cube(); // false when no cube is left in this cycle
    vorn::cube fetch(const ProbeCube& c);
    void cut_patches(const ProbeCube& c, const vorn::cube& cube,
                     const std::vector<std::size_t>& collected);

    std::random_device _rd{"default"};
    std::uint64_t _cursor = 0;
    std::int32_t _reuse = 9999;
    std::vector<ProbePatch> _patches;
};

// The detector training mode over the training lists argv[0 .. count). Returns 0 after
// training, -1 when a list could not be read for a system error (reported on stderr).
int train_detector(const std::filesystem::path& params, int count, const char* const* argv);

} // namespace vorn::trace
