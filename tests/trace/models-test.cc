// The model factories, the placeholders and the loading of parameter files into a context.
#include "test-models.hh"
#include "trace/compute.hh"
#include "trace/models.hh"
#include "vorn-test/temp-dir.hh"

#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vorn::trace {
namespace {

using vorn::test::temp_dir;

// No models are installed here, so both factories must hand out their placeholders, and each
// operation must throw with its exact message instead of returning an empty result.
TEST(TraceModels, PlaceholdersRefuseEveryOperation)
{
    auto ev = Evaluator::create();
    auto det = Detector::create();
    ASSERT_TRUE(std::dynamic_pointer_cast<EvaluatorDumb>(ev));
    ASSERT_TRUE(std::dynamic_pointer_cast<DetectorDumb>(det));
    std::istringstream in("x");
    // Only runtime_error is caught; an exception of another type leaves the helper and fails the
    // test.
    auto expect_msg = [](auto&& fn, const char* msg) {
        try {
            fn();
            ADD_FAILURE() << "no error, expected " << msg;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), msg);
        }
    };
    expect_msg([&] { ev->evaluate(FloatBuffer(patch_floats)); }, "evaluator not implemented");
    expect_msg([&] { ev->load(in); }, "evaluator not implemented");
    expect_msg([&] { ev->train([] { return FloatBuffer(); }, "p"); }, "evaluator not implemented");
    expect_msg([&] { det->detect(); }, "detector not implemented");
    expect_msg([&] { det->load(in); }, "detector not implemented");
    expect_msg(
        [&] {
            det->train(
                1, [] { return DetectorBatch(); }, "p");
        },
        "detector not implemented");
}

// A unix socket: present in the file system, but no stream can open it (also as root).
void make_socket(const std::filesystem::path& p)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison is strict because strcpy also writes the terminating zero. A failed ASSERT
    // returns from this helper only, and the calling test goes on.
    ASSERT_LT(p.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, p.c_str());
    // Binding creates the file, and closing the descriptor does not remove it, so the path is
    // still there when load_params tries it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

// Each row puts some of the two parameter files in place and checks the error, the messages and
// the slots. A file that does not exist is no error: its slot simply stays empty.
TEST(TraceModels, ParameterFiles)
{
    enum class pr_file { none, readable, socket };
    struct row {
        const char* name;
        bool eval;
        pr_file pr;
        bool want_eval, want_det;
        const char* error;
    };
    const row rows[] = {
        {"none", false, pr_file::none, false, false, nullptr},
        {"only pr", false, pr_file::readable, false, true, nullptr},
        {"both", true, pr_file::readable, true, true, nullptr},
        {"unreadable pr", true, pr_file::socket, true, false, "failed to open parameter file 2"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        // The path is passed without a suffix; load_params adds .eval and .pr itself.
        const auto base = dir / "p";
        if (r.eval)
            dir.write("p.eval", "eval-params");
        if (r.pr == pr_file::readable)
            dir.write("p.pr", "pr-params");
        if (r.pr == pr_file::socket)
            make_socket(dir / "p.pr");
        auto ev = std::make_shared<vorn::test::test_evaluator>();
        auto det = std::make_shared<vorn::test::test_detector>();
        // The loader gets its models from the factories, so these instances must be installed
        // before load_params runs.
        vorn::test::installed_models models(ev, det);

        TraceCompute ctx(affine_xform{}, nullptr);
        testing::internal::CaptureStderr();
        std::string error;
        try {
            ctx.load_params(base);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, r.error ? r.error : "");
        // The evaluator's line comes first. The detector's line is expected for the socket too, so
        // it must be printed before the file is opened or its failure reported.
        std::string want_err;
        if (r.eval)
            want_err += "Using resnet: " + (dir / "p.eval").string() + "\n";
        if (r.pr != pr_file::none)
            want_err += "Using unet: " + (dir / "p.pr").string() + "\n";
        EXPECT_EQ(err, want_err);
        // Pointers are compared, so the slot must hold the installed instance itself. In the
        // socket row the evaluator is loaded and stays in its slot although the detector then
        // fails.
        EXPECT_EQ(ctx.evaluator == ev, r.want_eval);
        EXPECT_EQ(ctx.detector == det, r.want_det);
        if (r.want_eval) {
            EXPECT_EQ(ev->loaded(), "eval-params");
        }
        if (r.want_det) {
            EXPECT_EQ(det->loaded, "pr-params");
        }
    }
}

TEST(TraceModels, EmptyPathKeepsSlotsAndEvaluateNeedsItsFile)
{
    auto ev = std::make_shared<vorn::test::test_evaluator>();
    vorn::test::installed_models models(ev, std::make_shared<vorn::test::test_detector>());
    TraceCompute ctx(affine_xform{}, nullptr);
    // Set by hand, so that a call that cleared or replaced the slot would be noticed.
    ctx.evaluator = ev;
    ctx.load_params("");
    EXPECT_EQ(ctx.evaluator, ev);

    temp_dir dir;
    try {
        // Unlike load_params, which passes over a missing file, this constructor must throw, and
        // its message gives the path as the caller wrote it, without a suffix.
        EvaluateCompute ec(dir / "missing", affine_xform{}, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "no evaluator parameters: " + (dir / "missing").string());
    }
    // This type derives from logic_error, so a handler for runtime_error like the one above would
    // not catch it.
    EXPECT_THROW(load_evaluator(""), std::invalid_argument);
}

} // namespace
} // namespace vorn::trace
