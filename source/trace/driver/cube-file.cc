/*
 * Runs a single tracing step on one image file and writes the found nodes as SWC. The resolution
 * becomes a diagonal transform, so tracing works in world units, and the result is divided by it
 * again on output.
 */
#include "driver/cube-file.hh"

#include "trace/compute.hh"
#include "vorn/cube-loader.hh"
#include "vorn/edge-model.hh"
#include "vorn/streambuf.hh"
#include "vorn/swc-helper.hh"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace vorn::trace {

int trace_cube_file(const std::string& params, const std::array<double, 3>& resolution,
                    const std::string& cube_path, const std::string& swc_path)
{
    edge_model model;
    affine_xform xform;
    xform.direction = {resolution[0], 0, 0, 0, resolution[1], 0, 0, 0, resolution[2]};
    if (!xform.update_direction_inv())
        throw std::runtime_error("no inverse");
    xform.update_resolution();

    std::fputs("load cube\n", stderr);
    vorn::cube image;
    {
        // The stream and loader live only in this scope and are gone before tracing starts. An
        // exception while opening is turned into a null stream, so both ways of failing give the
        // same message.
        std::unique_ptr<Streambuf> sb;
        try {
            sb = make_streambuf(cube_path.c_str());
        } catch (const std::exception&) {
            sb.reset();
        }
        if (!sb)
            throw std::runtime_error("Cannot open file: " + cube_path);
        auto loader = make_cube_loader(cube_path, *sb);
        if (!loader)
            throw std::runtime_error("Cannot open image: " + cube_path);
        if (!is_common_cube_type(loader->type()))
            throw std::runtime_error("Voxel type not supported");
        image = loader->load_cube();
    }

    TraceCompute ctx(xform, &model);
    ctx.load_params(params);
    TraceJob job;
    job.cube = std::move(image);
    job.compute(ctx);

    std::fputs("output swc\n", stderr);
    // Opening truncates, so it waits until tracing is over: an earlier failure leaves an existing
    // file untouched.
    std::ofstream out(swc_path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("Cannot open file: " + swc_path);
    try {
        swc_output w(out);
        node_id id = 0;
        for (const auto& n : job.patch.nodes) {
            node_attr a = n.attr;
            // With a resolution of 0.5, world position 10 becomes voxel 20.
            for (int i = 0; i < 3; ++i)
                a.ipos[i] =
                    node_attr::double_to_ipos(node_attr::ipos_to_double(a.ipos[i]) / resolution[i]);
            w.node(++id, n.parent, a);
        }
        // Closing flushes the last buffered data, and a failure there may only set the stream's
        // state, hence the test after the block.
        out.close();
    } catch (const std::exception&) {
        throw std::runtime_error("Failed to save file: " + swc_path);
    }
    if (!out)
        throw std::runtime_error("Failed to save file: " + swc_path);
    return 0;
}

} // namespace vorn::trace
