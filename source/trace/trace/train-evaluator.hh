// Evaluator training: loads and balances sample files, runs batch producers that turn samples
// into labelled, overlaid and augmented training items, and hands the evaluator a batch source.
#pragma once

#include <cstddef>
#include <filesystem>

namespace vorn::trace {

// One training item: a patch followed by its class (1.0 background, 2.0 near another edge or
// overlaid, 3.0 clean edge); a batch is 64 items back to back.
inline constexpr std::size_t training_item_floats = 36865;
inline constexpr std::size_t training_batch_items = 64;
inline constexpr std::size_t training_batch_floats = training_item_floats * training_batch_items;

struct evaluator_training_options {
    unsigned producers = 0;      // 0: one per hardware thread
    std::size_t max_batches = 0; // 0: 1,024, and no more than a quarter of physical memory
};

// Trains the evaluator from the sample files (argv[0 .. count)); params is handed to
// Evaluator::train and, when it can be opened, loaded first. Returns 0 when training has ended.
// Throws std::runtime_error "failed to load samples", "no samples loaded", the errors of
// load_samples, and, after every producer has been joined, the error of Evaluator::train or of
// a producer ("failed to compress and decompress", a corrupt sample's stream error).
int train_evaluator(const std::filesystem::path& params, int count, const char* const* argv,
                    const evaluator_training_options& options = {});

} // namespace vorn::trace
