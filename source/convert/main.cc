// vorn-convert: the conversion of a slice stack and the single-file modes. Usage errors print
// "error: " and the hint to try --help; a failing mode prints "fatal: " and its message; both end
// with status 1.
#include "convert/conversion-helper.hh"
#include "convert/cube-tools.hh"
#include "convert/options.hh"
#include "convert/prompt.hh"
#include "convert/tiff-hash.hh"
#include "convert/tiff-tiled.hh"
#include "vorn/cli.hh"

#include <filesystem>
#include <iostream>

int main(int argc, char** argv)
{
    using namespace vorn::convert;
    vorn::cli_helper helper;
    convert_options opts;
    try {
        auto parsed = parse_options(helper, argc, argv, std::cout);
        if (!parsed)
            return 0;
        opts = std::move(*parsed);
        if (opts.mode == convert_mode::convert || opts.mode == convert_mode::resume)
            check_conversion(opts);
    } catch (const std::exception& e) {
        vorn::print_usage_error(std::cerr, argv[0], e.what());
        return 1;
    }
    try {
        if (opts.mode == convert_mode::convert || opts.mode == convert_mode::resume) {
            const auto& dir = opts.workdir;
            const auto jobs = static_cast<unsigned>(opts.jobs);
            if (opts.mode == convert_mode::convert) {
                if (std::filesystem::exists(dir / "state") ||
                    std::filesystem::exists(dir / "downsample")) {
                    std::cerr << "overwrite existing states???\n";
                    if (!ask_continue(0, std::cerr))
                        return 0;
                }
                opts.prep.prepare(dir, jobs);
                if (!opts.yes && !ask_continue(0, std::cerr))
                    return 0;
            }
            // Asked here, before any thread of the conversion exists.
            if (opts.server.password.empty())
                opts.server.password = ask_password(0, std::cerr, opts.server);
            resume_conversion(dir, opts.tiled, jobs, opts.buffer_bytes, std::move(opts.server),
                              opts.enc);
            return 0;
        }
        if (opts.mode == convert_mode::hash) {
            bool all = true;
            for (const auto& name : opts.args)
                all = hash_tiff(name.c_str(), std::cout, std::cerr) && all;
            std::cout.flush();
            if (!std::cout)
                throw std::runtime_error("failed to write to standard output");
            return all ? 0 : 1;
        }
        const char* a = opts.args[0].c_str();
        const char* b = opts.args[1].c_str();
        switch (opts.mode) {
        case convert_mode::compress: {
            std::vector<char> voxels;
            std::vector<unsigned char> chroma;
            compress_cube(a, b, opts.enc, voxels, chroma);
            break;
        }
        case convert_mode::to_nrrd:
            cube_to_nrrd(a, b);
            break;
        case convert_mode::compare:
            compare_cubes(a, b, std::cout);
            break;
        case convert_mode::to_tiled:
            to_tiled(a, b, make_tiling_request(opts.tile_w, opts.tile_h));
            break;
        case convert_mode::hash:
        case convert_mode::convert:
        case convert_mode::resume:
        case convert_mode::none:
            break;
        }
        std::cout.flush();
        if (!std::cout)
            throw std::runtime_error("failed to write to standard output");
    } catch (const vorn::CliErrorMsg& e) {
        std::cerr << "error: " << e << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "fatal: " << e.what() << "\n";
        return 1;
    } catch (...) {
        std::cerr << "fatal: unknown error\n";
        return 1;
    }
    return 0;
}
