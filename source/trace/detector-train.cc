// The detector training run: the sample store and its sampler, the training lists, the
// statistics of the samples and the training itself.
#include "trace/detector-train.hh"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <set>
#include <system_error>

namespace vorn::trace {

// Runs a detector training from start to finish. train_detector fills one Helper from each list in
// argv, prints the spread of radii and link lengths, and then has train_probe load existing
// parameters and train on batches drawn from the store. The sampler made by the constructor also
// serves the list and batch code and is shut down by the destructor, so the Helper has to outlive
// the training.
Helper::Helper() : sampler(std::make_shared<ImageSampler>()) {}

Helper::~Helper()
{
    if (sampler)
        sampler->shutdown();
}

void Helper::print_statistics() const
{
    std::set<std::int32_t> labels;
    for (const auto& s : samples)
        labels.insert(s.label);
    for (std::int32_t l : labels)
        std::fprintf(stderr, "type: %d\n", l);
    if (samples.empty())
        return; // no radius or path to report
    std::size_t rmin = 0, rmax = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i].r < samples[rmin].r)
            rmin = i;
        if (samples[i].r > samples[rmax].r)
            rmax = i;
    }
    auto path_of = [&](std::size_t i) {
        // Samples count their sources from 1.
        return sources.at(static_cast<std::size_t>(samples[i].source - 1)).path.c_str();
    };
    std::fprintf(stderr, "r: %lf, %lf\n", samples[rmin].r, samples[rmax].r);
    std::fprintf(stderr, "%s\n%s\n", path_of(rmin), path_of(rmax));
    // -1 means no linked sample seen yet; the first one sets both, so testing dmin alone is enough
    // below.
    std::ptrdiff_t dmin = -1, dmax = -1;
    double lo = 0, hi = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto& s = samples[i];
        if (s.parent < 0)
            continue;
        const auto& p = samples[static_cast<std::size_t>(s.parent)];
        const double d = std::hypot(s.x - p.x, s.y - p.y, s.z - p.z);
        if (dmin < 0 || d < lo) {
            lo = d;
            dmin = static_cast<std::ptrdiff_t>(i);
        }
        if (dmax < 0 || d > hi) {
            hi = d;
            dmax = static_cast<std::ptrdiff_t>(i);
        }
    }
    if (dmin < 0)
        return; // no sample has a parent
    std::fprintf(stderr, "d: %lf, %lf\n", lo, hi);
    std::fprintf(stderr, "%ld %s\n%ld %s\n", static_cast<long>(samples[dmin].id), path_of(dmin),
                 static_cast<long>(samples[dmax].id), path_of(dmax));
}

void Helper::train_probe(const std::filesystem::path& params)
{
    std::error_code ec;
    // With an error code a failed lookup counts as absent instead of throwing, and training starts
    // from the detector as created.
    if (std::filesystem::exists(params, ec)) {
        std::ifstream in(params, std::ios::binary);
        detector->load(in);
    }
    _cursor = 0;
    // Any non-zero value with the cursor at 0 sends next_batch into new_cycle, so a lack of
    // patches throws here, before training starts.
    _reuse = 9999;
    _patches.clear();
    next_batch(); // samples the first cubes; the batch itself is not used
    const std::uint32_t seed = _rd();
    detector->train(
        seed, [this] { return next_batch(); }, params);
    _patches.clear();
}

int train_detector(const std::filesystem::path& params, int count, const char* const* argv)
{
    Helper h; // its destructor stops and joins the sampler on every way out
    h.detector = Detector::create();
    for (int i = 0; i < count; ++i) {
        try {
            h.read_list(argv[i]);
        } catch (const std::system_error& e) {
            if (!h.files_stk.empty())
                std::cerr << h.files_stk.back().path << ':' << h.files_stk.back().line << ": ";
            std::cerr << e.what() << '\n';
            return -1;
        }
        // read_list asserts an empty stack on entry.
        h.files_stk.clear();
    }
    h.print_statistics();
    h.train_probe(params);
    return 0;
}

} // namespace vorn::trace
