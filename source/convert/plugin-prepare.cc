// The preparation of a conversion whose volume is read through an image-loader plug-in: the
// plug-in is asked for its geometry, what it reports is checked, and the state file is written.
#include "convert/image-loader.hh"
#include "convert/prepare.hh"
#include "convert/state-file.hh"
#include "vorn/cli.hh"

#include <cmath>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace vorn::convert {

namespace {

template <class T>
void echo(std::ostream& err, const char* what, const std::array<T, 3>& v)
{
    err << what << v[0] << '/' << v[1] << '/' << v[2] << '\n';
}

// Gives the error texts below the same x/y/z form that echo writes to the log.
template <class T>
std::string joined(const std::array<T, 3>& v)
{
    std::ostringstream out;
    out << v[0] << '/' << v[1] << '/' << v[2];
    return out.str();
}

void check_nonzero(const std::array<std::uint32_t, 3>& v, const char* what)
{
    if (v[0] == 0 || v[1] == 0 || v[2] == 0)
        throw std::runtime_error(std::string("plug-in ") + what + " hold 0: " + joined(v));
}

// The test is written as !(d > 0) so that NaN is refused too: a comparison with NaN is false, and
// d <= 0 would let it pass. Infinity passes the first test and is caught by the second.
void check_positive(const std::array<double, 3>& v, const char* what)
{
    for (double d : v)
        if (!(d > 0) || !std::isfinite(d))
            throw std::runtime_error(std::string("plug-in ") + what +
                                     " are not positive: " + joined(v));
}

} // namespace

void plugin_prepare_info::print_summary(std::ostream& err) const
{
    summary_values v;
    v.bps = bps;
    v.spp = 1;
    v.sizes = sizes;
    v.cube_size = cube_size;
    v.ds_sizes = ds_sizes;
    v.resolution = resolution;
    v.factors = factors;
    err << summary_text(v) << std::flush;
}

void plugin_prepare_info::write_state(const std::filesystem::path& workdir, const std::string& path,
                                      std::ostream& err) const
{
    err << "write state\n" << std::flush;
    plugin_state st;
    st.plugin = path;
    st.sizes = sizes;
    st.spp = 1;
    st.bps = bps;
    st.cube_size = cube_size;
    st.resolution = resolution;
    st.factors = factors;
    st.args = args;
    write_state_file(workdir, plugin_state_header(st));
    err << "open succ\nwrite state succ\n" << std::flush;
}

void prepare_plugin(const PrepareArgs& args, const std::filesystem::path& workdir,
                    std::ostream& err)
{
    if (args.plugin_args.empty())
        throw reported_error("--plugin needs at least one --plugin-args value.");
    // The values end up in the state file, where a line feed would cut an entry in two, so they
    // are checked before the plug-in is loaded.
    for (const auto& a : args.plugin_args)
        check_state_value(a, "Plug-in argument");
    std::filesystem::create_directories(workdir);

    plugin_prepare_info info;
    std::string path;
    {
        // The inner scope unloads the module before the state is written. What is needed later is
        // therefore copied into info and path.
        std::optional<image_loader_module> module;
        module.emplace(args.plugin, args.plugin_args.front(), err);
        // The path kept in the state is the one the loaded module reports, not the text given on
        // the command line.
        path = module->path();
        check_state_value(path, "Plug-in path");
        switch (module->pixel_type()) {
        case 1:
            info.bps = 8;
            break;
        case 2:
            info.bps = 16;
            break;
        default:
            // Unloads the plug-in before the exception leaves; std::optional is what makes this
            // early release possible.
            module.reset();
            throw std::runtime_error("unsuported bps");
        }
        const auto res = module->resolutions();
        const auto sizes = module->sizes();
        const auto blocks = module->block_sizes();
        const auto res_ds = module->resolutions_downsample();
        const auto sizes_ds = module->sizes_downsample();
        echo(err, "res: ", res);
        echo(err, "sizes: ", sizes);
        echo(err, "cube_sizes: ", blocks);
        echo(err, "res_ds: ", res_ds);
        echo(err, "sizes_ds: ", sizes_ds);
        // These checks come before the arithmetic that relies on them: blocks[2] is a divisor in
        // the depth test below, and res is the divisor of the factors.
        check_nonzero(sizes, "sizes");
        check_nonzero(blocks, "block sizes");
        check_positive(res, "resolutions");
        check_positive(res_ds, "downsampled resolutions");
        // Blocks and the downsampled volume are read into buffers of these sizes.
        plugin_buffer_bytes(blocks[0], blocks[1], blocks[2], info.bps / 8);
        plugin_buffer_bytes(sizes_ds[0], sizes_ds[1], sizes_ds[2], info.bps / 8);

        info.sizes = sizes;
        info.ds_sizes = sizes_ds;
        // A zero in x stands for "no cube size given" and selects the plug-in's block size for all
        // three axes. The depth test then holds by itself. With a block depth of 32, a given cube
        // depth of 64 passes, while 48 leaves a remainder of 16 and is refused.
        info.cube_size = args.cube_size[0] != 0 ? args.cube_size : blocks;
        // A cube gathers whole blocks in z, so its depth must be made of them.
        if (info.cube_size[2] % blocks[2] != 0)
            throw reported_error("The cube depth " + std::to_string(info.cube_size[2]) +
                                 " is not a multiple of the plug-in's block depth " +
                                 std::to_string(blocks[2]) + ".");
        info.resolution = res;
        // The factors are ratios of voxel sizes and need not be whole: 0.5 in full resolution and
        // 2.0 downsampled give 4. They come from the plug-in's unscaled values; scaling both
        // resolutions alike would not change them.
        for (std::size_t i = 0; i < 3; ++i)
            info.factors[i] = res_ds[i] / res[i];
        info.args = args.plugin_args;
        err << "scan end\n" << std::flush;
    }

    err << "guess sizes\n"
        << "xxxxxxx b\n";
    // The given resolution acts here as a multiplier on the plug-in's voxel size, unlike in a TIFF
    // conversion, where it is the voxel size itself. A plug-in value of 0.5 with a given 2 is
    // stored as 1.
    info.resolution[0] *= args.resolution[0];
    err << "xxxxxxx d\n";
    info.resolution[2] *= args.resolution[2];
    info.resolution[1] *= args.resolution[1];
    err << "xxxxxxx c\n"
        << "xxxxxxx a\n"
        << "xxxxxxx 0\n";
    err << std::quoted(workdir.string()) << "\n";
    // Written after the checks above, so a plug-in refused by them does not replace the state of
    // the directory.
    info.write_state(workdir, path, err);
    err << "xxxxxxx 1\n";
    info.print_summary(err);
    err << "xxxxxxx 2\n" << std::flush;
}

} // namespace vorn::convert
