// ctest-labels: tsan
// Evaluator training: balancing of the sample files, the items the producers make, the batch
// queue, the dumps (read by teem's unu), and every way the training mode ends.
#include "test-models.hh"
#include "trace/batch-queue.hh"
#include "trace/compute.hh"
#include "trace/samples.hh"
#include "trace/train-evaluator.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <thread>

namespace vorn::trace {
namespace {

using vorn::test::temp_dir;

// Patterns that stay recognisable after flips and transposition: a positive sample is one
// bright z plane, a label-0 sample is uniform, a negative sample is bright for x < 24.
std::vector<float> pattern(int label)
{
    std::vector<float> p(patch_floats, 0.0f);
    for (std::size_t z = 0; z < 16; ++z)
        for (std::size_t y = 0; y < 48; ++y)
            for (std::size_t x = 0; x < 48; ++x) {
                float& v = p[x + 48 * y + 2304 * z];
                if (label > 0)
                    v = z == 0 ? 0.5f : 0.0f;
                else if (label == 0)
                    v = 0.2f;
                else
                    v = x < 24 ? 0.3f : 0.0f;
            }
    return p;
}

void write_samples(const std::filesystem::path& file, std::size_t pos, std::size_t zero,
                   std::size_t neg)
{
    std::vector<Sample> set;
    for (int label : {1, 0, -1}) {
        const auto p = pattern(label);
        const Sample s{compress_floats(p.data(), patch_bytes), label};
        set.insert(set.end(), label > 0 ? pos : label == 0 ? zero : neg, s);
    }
    std::ofstream out(file, std::ios::binary);
    save_samples(set, out);
}

// The class a training item must have, from its content.
float class_of_content(const float* item, std::size_t& overlaid)
{
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < patch_floats; ++i)
        nonzero += item[i] != 0;
    if (nonzero == 2304)
        return 3.0f; // a positive alone (or overlaid with an identical positive: class 2)
    if (nonzero == 18432)
        return 1.0f;
    if (nonzero == 36864)
        return 2.0f; // label 0 alone, or a positive over a label-0 sample
    ++overlaid;
    if (nonzero == 4608)
        return 2.0f; // two positives
    if (nonzero == 2304 + 18432 - 1152)
        return 3.0f; // a positive over a negative sample
    return 0.0f;
}

// Points TMPDIR at a test directory for the training's dumps, and back afterwards.
class tmpdir_env {
public:
    explicit tmpdir_env(const std::filesystem::path& p)
    {
        if (const char* old = std::getenv("TMPDIR"))
            _old = old;
        setenv("TMPDIR", p.c_str(), 1);
    }
    ~tmpdir_env()
    {
        if (_old)
            setenv("TMPDIR", _old->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> _old;
};

struct run_result {
    std::string error;
    std::string err;
};

template <typename Fn>
run_result run_training(const std::filesystem::path& params, std::vector<std::string> files,
                        Fn on_train, const evaluator_training_options& opt = {1, 4})
{
    auto ev = std::make_shared<vorn::test::test_evaluator>();
    ev->on_train = on_train;
    vorn::test::installed_models models(ev, std::make_shared<vorn::test::test_detector>());
    std::vector<const char*> argv;
    for (const auto& f : files)
        argv.push_back(f.c_str());
    run_result r;
    testing::internal::CaptureStderr();
    try {
        EXPECT_EQ(train_evaluator(params, static_cast<int>(argv.size()), argv.data(), opt), 0);
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

TEST(TrainEvaluator, BalancesEachFile)
{
    temp_dir dir;
    tmpdir_env tmp(dir.path());
    write_samples(dir / "a.samp", 10, 0, 50000);
    write_samples(dir / "b.samp", 3, 4, 5);
    auto r = run_training(dir / "params", {dir / "a.samp", dir / "b.samp"},
                          [](const std::function<FloatBuffer()>&) {});
    EXPECT_EQ(r.error, "");
    // 10 positives and 11,000 of the negatives (the empty group counts as 2,000), then all 12.
    EXPECT_NE(r.err.find("load samp: 11010\nload samp: 11022\n"), std::string::npos) << r.err;
}

TEST(TrainEvaluator, ItemsClassesAndDumps)
{
    temp_dir dir;
    tmpdir_env tmp(dir.path());
    write_samples(dir / "s.samp", 300, 300, 300);
    dir.write("params", "saved-params");
    std::vector<FloatBuffer> got;
    auto r = run_training(dir / "params", {dir / "s.samp"},
                          [&](const std::function<FloatBuffer()>& next) {
                              for (int i = 0; i < 12; ++i)
                                  got.push_back(next());
                          });
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(got.size(), 12u);
    std::size_t overlaid = 0, per_class[4] = {};
    for (const auto& b : got) {
        ASSERT_EQ(b.count(), 2359360u);
        for (std::size_t k = 0; k < 64; ++k) {
            const float* item = b.data() + k * 36865;
            const float cls = item[patch_floats];
            ASSERT_TRUE(cls == 1.0f || cls == 2.0f || cls == 3.0f) << cls;
            const float want = class_of_content(item, overlaid);
            const bool two_same_positives = want == 3.0f && cls == 2.0f;
            if (!two_same_positives) {
                EXPECT_EQ(cls, want) << "item " << k;
            }
            ++per_class[static_cast<int>(cls)];
            EXPECT_NEAR(calc_intensity_scale(item, patch_floats), 1.0, 1e-4);
        }
    }
    // About half of the background items are drawn again, and most positives are overlaid.
    EXPECT_GT(per_class[3] + per_class[2], 2 * per_class[1]);
    EXPECT_GT(overlaid, 0u);

    // Thread 0 dumped its first batch: one file per class, read by teem's unu.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("training dumps in (\\S+)\n"))) << r.err;
    const std::filesystem::path dumps = m[1].str();
    EXPECT_EQ(dumps.parent_path(), dir.path());
    EXPECT_NE(r.err.find("gen_batches: 0\n"), std::string::npos);
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dumps)) {
        ++files;
        const std::string name = e.path().filename();
        ASSERT_TRUE(std::regex_match(name, std::regex("convinput-samp-0000000[123]-\\.nrrd")))
            << name;
        const auto head = vorn::test::tool_output("teem-unu", {"head", e.path()});
        EXPECT_NE(head.find("type: float"), std::string::npos) << head;
        EXPECT_NE(head.find("sizes: 48 48 16"), std::string::npos) << head;
        // The body is the last item of that class in the first batch.
        vorn::test::tool_output("teem-unu", {"save", "-f", "nrrd", "-e", "raw", "-i", e.path(),
                                             "-o", dir / "raw.nrrd"});
        const std::string raw = vorn::test::read_file(dir / "raw.nrrd");
        const std::string body = raw.substr(raw.find("\n\n") + 2);
        const float cls = static_cast<float>(name[22] - '0');
        const float* last = nullptr;
        for (std::size_t k = 0; k < 64; ++k)
            if (got[0].data()[k * 36865 + patch_floats] == cls)
                last = got[0].data() + k * 36865;
        ASSERT_TRUE(last);
        EXPECT_EQ(body, std::string(reinterpret_cast<const char*>(last), patch_bytes));
    }
    EXPECT_GE(files, 2);
}

TEST(TrainEvaluator, EveryWayOut)
{
    temp_dir dir;
    tmpdir_env tmp(dir.path());
    write_samples(dir / "good.samp", 50, 50, 50);
    {
        std::vector<Sample> bad(20, Sample{std::vector<char>(40, '\x1f'), 1});
        std::ofstream out(dir / "bad.samp", std::ios::binary);
        save_samples(bad, out);
    }
    {
        std::ofstream out(dir / "empty.samp", std::ios::binary);
        save_samples({}, out);
    }
    auto pull = [](int n) {
        return [n](const std::function<FloatBuffer()>& next) {
            for (int i = 0; i < n; ++i)
                next();
        };
    };
    struct row {
        const char* name;
        std::vector<std::string> files;
        std::function<void(const std::function<FloatBuffer()>&)> train;
        const char* error; // a prefix
    };
    const row rows[] = {
        {"train returns", {dir / "good.samp"}, pull(3), ""},
        {"train throws",
         {dir / "good.samp"},
         [](const std::function<FloatBuffer()>&) { throw std::runtime_error("model exploded"); },
         "model exploded"},
        {"corrupt sample, seen by the batch source", {dir / "bad.samp"}, pull(1000), "iostream"},
        {"corrupt sample, train swallows it",
         {dir / "bad.samp"},
         [](const std::function<FloatBuffer()>& next) {
             try {
                 next();
             } catch (...) {
             }
         },
         "iostream"},
        {"no samples", {dir / "empty.samp"}, pull(1), "no samples loaded"},
        {"missing file", {dir / "nothing.samp"}, pull(1), "failed to load samples"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (unsigned producers : {1u, 3u}) {
            auto res = run_training(dir / "params", r.files, r.train, {producers, 2});
            EXPECT_EQ(res.error.substr(0, std::strlen(r.error)), r.error) << res.error;
        }
    }
}

TEST(BatchQueue, FifoBoundedStopAndError)
{
    batch_queue q(2);
    std::thread producer([&] {
        for (std::uint64_t n = 1; n <= 5; ++n)
            ASSERT_TRUE(q.push(FloatBuffer(n))); // waits for room after the second
    });
    for (std::uint64_t n = 1; n <= 5; ++n) {
        FloatBuffer b = q.pop();
        EXPECT_EQ(b.count(), n);
        EXPECT_LE(q.size(), 2u);
    }
    producer.join();
    // A full queue: a producer waiting for room gives up when the queue is stopped.
    ASSERT_TRUE(q.push(FloatBuffer(7)));
    ASSERT_TRUE(q.push(FloatBuffer(8)));
    std::thread blocked([&] { EXPECT_FALSE(q.push(FloatBuffer(9))); });
    q.stop();
    blocked.join();

    batch_queue failing(4);
    failing.fail(std::make_exception_ptr(std::runtime_error("first")));
    failing.fail(std::make_exception_ptr(std::runtime_error("second")));
    try {
        failing.pop();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
}

} // namespace
} // namespace vorn::trace
