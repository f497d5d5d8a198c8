#include "convert/options.hh"

#include <cstdint>
#include <cstdlib>
#include <getopt.h>
#include <ostream>

namespace vorn::convert {
namespace {

enum : int {
    opt_compare = 1199,
    opt_compress = 1099,
    opt_to_nrrd = 1610,
    opt_to_tiled = 1611,
    opt_hash = 1612,
    opt_help = 1104,
    opt_version = 1118,
    opt_cq_level = 7113,
    opt_cpu_used = 7099,
    opt_threads = 7116,
    opt_passes = 7112,
    opt_filter = 7102,
};

const option long_options[] = {
    {"cq-level", required_argument, nullptr, opt_cq_level},
    {"cpu-used", required_argument, nullptr, opt_cpu_used},
    {"threads", required_argument, nullptr, opt_threads},
    {"passes", required_argument, nullptr, opt_passes},
    {"filter", required_argument, nullptr, opt_filter},
    {"compare", no_argument, nullptr, opt_compare},
    {"compress", no_argument, nullptr, opt_compress},
    {"to-nrrd", no_argument, nullptr, opt_to_nrrd},
    {"to-tiled", optional_argument, nullptr, opt_to_tiled},
    {"hash", no_argument, nullptr, opt_hash},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

void print_usage(std::ostream& out, const char* prog)
{
    out << "usage: " << prog << " --compress [<encoder options>] <input-cube> <output-file>\n"
        << "       encode a cube file as a WebM file\n\n"
        << "   or: " << prog << " --to-nrrd <input-cube> <output-nrrd>\n"
        << "       rewrite a cube file as a gzip-compressed NRRD file\n\n"
        << "   or: " << prog << " --compare <cube-a> <cube-b>\n"
        << "       print the histogram of the differences of two cube files\n\n"
        << "   or: " << prog << " --to-tiled[=W[:H]] <input-tiff> <output-tiff>\n"
        << "       rewrite a TIFF image as tiles of W x H (strips of H rows when W is 0)\n\n"
        << "   or: " << prog << " --hash <tiff-file>...\n"
        << "       print the checksum of the pixels of each TIFF file\n\n"
        << "   or: " << prog << " --help|--version\n"
        << "       display this help or version information, and exit\n\n"
        << "Convert and inspect image cubes.\n\n"
        << "Options:\n"
        << "   --cq-level <n>       Constant quality level of the encoder.\n"
        << "   --cpu-used <n>       Speed setting of the encoder.\n"
        << "   --threads <n>        Encoder threads per cube.\n"
        << "   --passes <n>         Encoder passes (1 or 2).\n"
        << "   --filter <cmd>       Encode cubes with the command <cmd>.\n"
        << "   --compress           Compress a cube file.\n"
        << "   --to-nrrd            Convert a cube file to NRRD.\n"
        << "   --compare            Compare two cube files.\n"
        << "   --to-tiled[=W[:H]]   Make a tiled copy of a TIFF image (default tiles 1024 x\n"
        << "                        1024; W and H multiples of 16).\n"
        << "   --hash               Print the pixel checksums of TIFF files.\n"
        << "Arguments:\n"
        << "   <input-cube>, <cube-a>, <cube-b>\n"
        << "                        Cube files (.nrrd, .tif, .tiff, .v3draw, .v3dpbd, .webm,\n"
        << "                        .hevc).\n\n";
    print_help_footer(out);
}

int read_int(const char* text)
{
    int v = 0;
    if (!parse_uint(text, v))
        throw reported_error("Please give an integer.\n");
    return v;
}

int read_signed(const char* text)
{
    char* end;
    long v = std::strtol(text, &end, 10);
    if (end == text)
        throw reported_error("Please give an integer.\n");
    return static_cast<int>(v);
}

// W or W:H, decimal numbers only.
void read_tiling(const char* text, std::uint32_t& w, std::uint32_t& h)
{
    const char* bad = "Please give 2 integers separated by ':'.\n";
    auto number = [&](const char*& p) {
        if (*p < '0' || *p > '9')
            throw reported_error(bad);
        unsigned long long v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<unsigned>(*p++ - '0');
            if (v > UINT32_MAX)
                throw reported_error(bad);
        }
        return static_cast<std::uint32_t>(v);
    };
    const char* p = text;
    w = number(p);
    h = 0;
    if (*p == ':') {
        ++p;
        h = number(p);
    }
    if (*p)
        throw reported_error(bad);
    // Tiles other than multiples of 16 are not valid TIFF; strips (W = 0) may have any height.
    std::uint32_t tw = w, th = h ? h : w;
    if (w != 0 && (tw % 16 || th % 16))
        throw reported_error("Tile width and length must be multiples of 16.\n");
}

} // namespace

bool parse_uint(const char* text, int& value)
{
    char* end;
    unsigned long v = std::strtoul(text, &end, 10);
    if (end == text)
        return false;
    value = static_cast<int>(static_cast<std::uint32_t>(v));
    return true;
}

std::optional<convert_options> parse_options(cli_helper& helper, int argc, char** argv,
                                             std::ostream& out)
{
    convert_options opts;
    optind = 0; // full re-initialisation, so that the parser can run more than once
    opterr = 0;
    bool compress = false, to_nrrd = false, compare = false, to_tiled = false, hash = false;
    for (;;) {
        int c = getopt_long(argc, argv, ":", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case opt_cq_level:
            opts.enc.cq_level = read_int(optarg);
            break;
        case opt_cpu_used:
            opts.enc.cpu_used = read_signed(optarg);
            break;
        case opt_threads:
            opts.enc.threads = read_int(optarg);
            break;
        case opt_passes:
            opts.enc.passes = read_int(optarg);
            break;
        case opt_filter:
            opts.enc.filter = optarg;
            break;
        case opt_compress:
            compress = true;
            break;
        case opt_to_nrrd:
            to_nrrd = true;
            break;
        case opt_compare:
            compare = true;
            break;
        case opt_to_tiled:
            to_tiled = true;
            if (optarg)
                read_tiling(optarg, opts.tile_w, opts.tile_h);
            break;
        case opt_hash:
            hash = true;
            break;
        case opt_help:
            print_usage(out, argv[0]);
            return std::nullopt;
        case opt_version:
            print_version(out, "convert");
            return std::nullopt;
        default:
            helper.report_bad_option(c, argc, argv);
        }
    }
    for (int i = optind; i < argc; ++i)
        opts.args.emplace_back(argv[i]);

    // The first mode that applies, in this order.
    const char* first = "<input-cube>";
    const char* second = "<output-file>";
    if (compress) {
        opts.mode = convert_mode::compress;
    } else if (to_nrrd) {
        opts.mode = convert_mode::to_nrrd;
        second = "<output-nrrd>";
    } else if (compare) {
        opts.mode = convert_mode::compare;
        first = "<cube-a>";
        second = "<cube-b>";
    } else if (to_tiled) {
        opts.mode = convert_mode::to_tiled;
        first = "<input-tiff>";
        second = "<output-tiff>";
    } else if (hash) {
        opts.mode = convert_mode::hash;
        if (opts.args.empty())
            throw reported_error("argument <tiff-file> missing");
        return opts;
    } else {
        throw reported_error(
            "no mode given (--compress, --to-nrrd, --compare, --to-tiled or --hash)");
    }
    if (opts.args.empty())
        throw reported_error(std::string("argument ") + first + " missing");
    if (opts.args.size() < 2)
        throw reported_error(std::string("argument ") + second + " missing");
    return opts;
}

} // namespace vorn::convert
