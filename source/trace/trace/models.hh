// The tracer's two learned components behind abstract interfaces: an Evaluator scores image
// patches cut around nodes (three scores per patch) and is trained from batches of patches; a
// Detector is loaded and trained the same way. Creation goes through process-wide factories so
// that a real model (or a test double) can be installed; the built-in placeholders refuse every
// operation with an error.
#pragma once

#include "trace/float-buffer.hh"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <vector>

namespace vorn::trace {

class Evaluator {
public:
    virtual ~Evaluator();
    // Trains from the batches next_batch() yields; params is the training mode's parameter path.
    virtual void train(const std::function<FloatBuffer()>& next_batch,
                       const std::filesystem::path& params) = 0;
    // Scores a batch of n patches (n × patch_floats values): 3 × n scores, three per patch in
    // patch order. Called from several threads at once.
    virtual FloatBuffer evaluate(const FloatBuffer& batch) = 0;
    // Replaces the parameters by those read from the stream.
    virtual void load(std::istream& in) = 0;

    // A new evaluator from the installed factory (the placeholder by default).
    static std::shared_ptr<Evaluator> create();
};

// One detector training batch: the image arrays of `count` patches back to back, and for each
// patch its mask values followed by its radius values.
struct DetectorBatch {
    std::vector<float> images;
    std::vector<float> labels;
    int count = 0;
};

class Detector {
public:
    virtual ~Detector();
    virtual FloatBuffer detect() = 0;
    virtual void load(std::istream& in) = 0;
    virtual void train(std::uint32_t seed, const std::function<DetectorBatch()>& next_batch,
                       const std::filesystem::path& params) = 0;

    static std::shared_ptr<Detector> create();
};

// The placeholders: every operation throws std::runtime_error "evaluator not implemented" or
// "detector not implemented", so that no mode reports success having done nothing.
class EvaluatorDumb : public Evaluator {
public:
    void train(const std::function<FloatBuffer()>& next_batch,
               const std::filesystem::path& params) override;
    FloatBuffer evaluate(const FloatBuffer& batch) override;
    void load(std::istream& in) override;
};

class DetectorDumb : public Detector {
public:
    FloatBuffer detect() override;
    void load(std::istream& in) override;
    void train(std::uint32_t seed, const std::function<DetectorBatch()>& next_batch,
               const std::filesystem::path& params) override;
};

using evaluator_factory = std::function<std::shared_ptr<Evaluator>()>;
using detector_factory = std::function<std::shared_ptr<Detector>()>;

// Installs the factory behind Evaluator::create / Detector::create and returns the one it
// replaces; an empty function restores the placeholder.
evaluator_factory set_evaluator_factory(evaluator_factory f);
detector_factory set_detector_factory(detector_factory f);

// Whether a parameter file is present: its status is neither "not found" nor "none".
bool param_file_present(const std::filesystem::path& p);

// Loads an evaluator from a parameter file: empty when the file is not present; otherwise writes
// "Using resnet: <path>" on stderr, creates and loads it. Throws std::invalid_argument for an
// empty path and std::runtime_error "failed to open parameter file" when it cannot be opened.
std::shared_ptr<Evaluator> load_evaluator(const std::filesystem::path& path);

} // namespace vorn::trace
