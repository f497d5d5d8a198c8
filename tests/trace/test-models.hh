// Test doubles of the tracer's learned components: an evaluator that scores a patch from its
// own voxels and records every batch it sees, and a detector that pulls batches and checks them.
#pragma once

#include "trace/models.hh"

#include <array>
#include <functional>
#include <istream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::test {

class test_evaluator : public trace::Evaluator {
public:
    // Scores one patch; by default (0, 0, 1) when the centre voxel is above the patch mean,
    // else zeros.
    std::function<std::array<float, 3>(const float*)> score = [](const float* p) {
        double sum = 0;
        for (std::size_t i = 0; i < trace::patch_floats; ++i)
            sum += p[i];
        const float centre = p[24 + 48 * 24 + 2304 * 8];
        return centre > sum / trace::patch_floats ? std::array<float, 3>{0, 0, 1}
                                                  : std::array<float, 3>{0, 0, 0};
    };
    // Scores returned in addition to three per patch (negative: fewer).
    int extra_scores = 0;
    // Called by train with the batch source; by default it does nothing.
    std::function<void(const std::function<trace::FloatBuffer()>&)> on_train;

    trace::FloatBuffer evaluate(const trace::FloatBuffer& batch) override
    {
        const std::size_t n = batch.count() / trace::patch_floats;
        {
            std::lock_guard lock(_mutex);
            _batches.emplace_back(batch.data(), batch.data() + batch.count());
        }
        trace::FloatBuffer out(static_cast<std::uint64_t>(3 * static_cast<long>(n) + extra_scores));
        for (std::size_t k = 0; k < n && 3 * k + 2 < out.count(); ++k) {
            auto s = score(batch.data() + k * trace::patch_floats);
            for (int i = 0; i < 3; ++i)
                out[3 * k + i] = s[i];
        }
        return out;
    }
    void train(const std::function<trace::FloatBuffer()>& next,
               const std::filesystem::path&) override
    {
        if (on_train)
            on_train(next);
    }
    void load(std::istream& in) override
    {
        std::lock_guard lock(_mutex);
        _loaded.assign(std::istreambuf_iterator<char>(in), {});
    }

    std::vector<std::vector<float>> batches() const
    {
        std::lock_guard lock(_mutex);
        return _batches;
    }
    std::string loaded() const
    {
        std::lock_guard lock(_mutex);
        return _loaded;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::vector<float>> _batches;
    std::string _loaded;
};

class test_detector : public trace::Detector {
public:
    trace::FloatBuffer detect() override { return {}; }
    void load(std::istream& in) override
    {
        loaded_ok = static_cast<bool>(in);
        loaded.assign(std::istreambuf_iterator<char>(in), {});
    }
    void train(std::uint32_t, const std::function<trace::DetectorBatch()>& next,
               const std::filesystem::path&) override
    {
        if (on_train)
            on_train(next);
    }

    std::function<void(const std::function<trace::DetectorBatch()>&)> on_train;
    std::string loaded;
    bool loaded_ok = false;
};

// Installs factories that hand out the given instances for the life of the object.
class installed_models {
public:
    installed_models(std::shared_ptr<trace::Evaluator> ev, std::shared_ptr<trace::Detector> det)
    {
        _old_ev = trace::set_evaluator_factory([ev] { return ev; });
        _old_det = trace::set_detector_factory([det] { return det; });
    }
    ~installed_models()
    {
        trace::set_evaluator_factory(std::move(_old_ev));
        trace::set_detector_factory(std::move(_old_det));
    }
    installed_models(const installed_models&) = delete;
    installed_models& operator=(const installed_models&) = delete;

private:
    trace::evaluator_factory _old_ev;
    trace::detector_factory _old_det;
};

} // namespace vorn::test
