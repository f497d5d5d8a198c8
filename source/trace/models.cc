// The placeholder models, the factories behind Evaluator::create and Detector::create, and the
// evaluator's parameter file loading.
#include "trace/models.hh"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace vorn::trace {

namespace {

// Decides which evaluator or detector create() hands out: one from the installed factory, or,
// while none is installed, a placeholder whose operations throw std::runtime_error. One mutex
// guards both factories. load_evaluator builds on create(), so a factory has to be installed
// before parameters can be loaded from an existing file.
std::mutex factory_mutex;
evaluator_factory evaluator_maker;
detector_factory detector_maker;

[[noreturn]] void no_evaluator()
{
    throw std::runtime_error("evaluator not implemented");
}

[[noreturn]] void no_detector()
{
    throw std::runtime_error("detector not implemented");
}

} // namespace

Evaluator::~Evaluator() = default;
Detector::~Detector() = default;

void EvaluatorDumb::train(const std::function<FloatBuffer()>&, const std::filesystem::path&)
{
    no_evaluator();
}

FloatBuffer EvaluatorDumb::evaluate(const FloatBuffer&)
{
    no_evaluator();
}

void EvaluatorDumb::load(std::istream&)
{
    no_evaluator();
}

FloatBuffer DetectorDumb::detect()
{
    no_detector();
}

void DetectorDumb::load(std::istream&)
{
    no_detector();
}

void DetectorDumb::train(std::uint32_t, const std::function<DetectorBatch()>&,
                         const std::filesystem::path&)
{
    no_detector();
}

std::shared_ptr<Evaluator> Evaluator::create()
{
    // Copied under the lock and called after it is released, so that a factory may itself call
    // create() or replace the factories without deadlock.
    evaluator_factory f;
    {
        std::lock_guard lock(factory_mutex);
        f = evaluator_maker;
    }
    return f ? f() : std::make_shared<EvaluatorDumb>();
}

std::shared_ptr<Detector> Detector::create()
{
    detector_factory f;
    {
        std::lock_guard lock(factory_mutex);
        f = detector_maker;
    }
    return f ? f() : std::make_shared<DetectorDumb>();
}

evaluator_factory set_evaluator_factory(evaluator_factory f)
{
    std::lock_guard lock(factory_mutex);
    // After the swap f holds the previous factory, which the caller can install again later; an
    // empty one brings back the placeholder.
    std::swap(evaluator_maker, f);
    return f;
}

detector_factory set_detector_factory(detector_factory f)
{
    std::lock_guard lock(factory_mutex);
    std::swap(detector_maker, f);
    return f;
}

bool param_file_present(const std::filesystem::path& p)
{
    std::error_code ec;
    // With an error code, status() reports a failure as none instead of throwing; a directory
    // counts as present.
    auto t = std::filesystem::status(p, ec).type();
    return t != std::filesystem::file_type::not_found && t != std::filesystem::file_type::none;
}

std::shared_ptr<Evaluator> load_evaluator(const std::filesystem::path& path)
{
    if (path.empty())
        throw std::invalid_argument("empty evaluator parameter path");
    // A missing file yields a null pointer, which callers must check, while one that exists but
    // cannot be opened throws.
    if (!param_file_present(path))
        return {};
    std::fprintf(stderr, "Using resnet: %s\n", path.c_str());
    auto ev = Evaluator::create();
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        throw std::runtime_error("failed to open parameter file");
    ev->load(in);
    return ev;
}

} // namespace vorn::trace
