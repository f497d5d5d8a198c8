/*
 * Turns the command line into a convert_options in two stages. parse_options walks argv once,
 * checks each value's own syntax and range while storing it, notes the requested mode in local
 * flags and picks the mode after the loop, so options may come in any order. For the single-file
 * modes the result is then ready. A new or continued conversion also needs check_conversion, which
 * reads the input list, resolves the upload target from the repository argument and the
 * configuration file, and replaces markers such as 0 jobs or an empty work directory with real
 * values. Usage errors leave both stages as reported_error.
 */
#include "convert/options.hh"

#include "vorn/config.hh"
#include "vorn/utility.hh"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <getopt.h>
#include <ostream>
#include <thread>

namespace vorn::convert {
namespace {

// Codes of the options without a short form. They all lie above the range of a char, so none can
// equal a short option's letter in the switch of parse_options.
enum : int {
    opt_ratio = 1114,
    opt_tiled = 1116,
    opt_plugin = 2112,
    opt_plugin_args = 2097,
    opt_compare = 1199,
    opt_compress = 1099,
    opt_to_tiled = 1416,
    opt_hash = 1504,
    opt_to_nrrd = 1610,
    opt_help = 1104,
    opt_version = 1118,
    opt_cq_level = 7113,
    opt_cpu_used = 7099,
    opt_threads = 7116,
    opt_passes = 7112,
    opt_filter = 7102,
};

// With a null flag pointer getopt_long returns the last column, so an option with a letter shares
// the case of its short form. An optional_argument value must be attached with '=': in "--jobs 4"
// the 4 is a positional argument. The zero entry ends the table.
const option long_options[] = {
    {"config", required_argument, nullptr, 'c'},
    {"file", required_argument, nullptr, 'f'},
    {"input-list", required_argument, nullptr, 'i'},
    {"resolution", required_argument, nullptr, 'r'},
    {"cube-size", required_argument, nullptr, 's'},
    {"downsample-factor", required_argument, nullptr, 'd'},
    {"downsample-ratio", required_argument, nullptr, opt_ratio},
    {"workdir", required_argument, nullptr, 'w'},
    {"jobs", optional_argument, nullptr, 'j'},
    {"buffer-size", required_argument, nullptr, 'B'},
    {"continue", optional_argument, nullptr, 'C'},
    {"yes", no_argument, nullptr, 'Y'},
    {"tiled", optional_argument, nullptr, opt_tiled},
    {"cq-level", required_argument, nullptr, opt_cq_level},
    {"cpu-used", required_argument, nullptr, opt_cpu_used},
    {"threads", required_argument, nullptr, opt_threads},
    {"passes", required_argument, nullptr, opt_passes},
    {"filter", required_argument, nullptr, opt_filter},
    {"plugin", required_argument, nullptr, opt_plugin},
    {"plugin-args", required_argument, nullptr, opt_plugin_args},
    {"compare", no_argument, nullptr, opt_compare},
    {"compress", no_argument, nullptr, opt_compress},
    {"to-tiled", optional_argument, nullptr, opt_to_tiled},
    {"hash", no_argument, nullptr, opt_hash},
    {"to-nrrd", no_argument, nullptr, opt_to_nrrd},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// The text repeats limits and defaults that the parsing code and convert_options hold, such as the
// multiples of 8 and 16, the ratio's range and the single default job; a change there needs one
// here too.
void print_usage(std::ostream& out, const char* prog)
{
    out << "usage: " << prog << " [<options>] -r RX:RY:RZ {-f <file>|-i <list>}... <repo>\n"
        << "       convert a stack of TIFF slices into the cubes of a repository and upload "
           "them\n\n"
        << "   or: " << prog << " -C[<dir>] [<options>] <repo>\n"
        << "       continue the conversion kept in a work directory\n\n"
        << "   or: " << prog << " --compress [<encoder options>] <input-cube> <output-file>\n"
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
        << "Convert image stacks and inspect image cubes.\n\n"
        << "Options:\n"
        << "   -c, --config <file>  Read the upload target from this configuration file.\n"
        << "   -f, --file <file>    Add one input slice (BLACK or WHITE: an empty slice).\n"
        << "   -i, --input-list <file>\n"
        << "                        Add the input slices listed in <file>, one per line.\n"
        << "   -r, --resolution RX:RY:RZ\n"
        << "                        Voxel size.\n"
        << "   -s, --cube-size X:Y:Z\n"
        << "                        Voxels per cube (X and Y multiples of 8).\n"
        << "   -d, --downsample-factor FX:FY:FZ\n"
        << "                        Factors of the overview volume.\n"
        << "   --downsample-ratio <r>\n"
        << "                        Share of each slice's rows sampled first (0 to 1).\n"
        << "   -w, --workdir <dir>  Keep the conversion's state in <dir>.\n"
        << "   -j, --jobs[=<n>]     Worker threads (default 1; alone: one per hardware thread).\n"
        << "   -B, --buffer-size <GiB>\n"
        << "                        Memory for decoded input tiles.\n"
        << "   -C, --continue[=<dir>]\n"
        << "                        Continue the conversion in <dir> (default: here).\n"
        << "   -Y, --yes            Do not ask before a new conversion starts.\n"
        << "   --tiled[=<dir>]      Keep tiled copies of the input slices in <dir>\n"
        << "                        (default: beside each input file).\n"
        << "   --plugin <file>      Read the volume through an image-loader plug-in.\n"
        << "   --plugin-args <arg>  Add one argument for the plug-in.\n"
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
        << "   <repo>               Upload into this repository.\n"
        << "                        :format: [[user@]host:port/]repo-id\n"
        << "   <input-cube>, <cube-a>, <cube-b>\n"
        << "                        Cube files (.nrrd, .tif, .tiff, .v3draw, .v3dpbd, .webm,\n"
        << "                        .hevc).\n\n";
    print_help_footer(out);
}

// Reads through parse_uint, so a minus sign gets past it: "-3" arrives as -3, and a caller that
// needs a positive number must test for it, as the case of -j does.
int read_int(const char* text)
{
    int v = 0;
    if (!parse_uint(text, v))
        throw reported_error("Please give an integer.\n");
    return v;
}

// Counterpart of read_int for an option whose value may be negative; strtol takes the sign
// directly instead of wrapping an unsigned value.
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
    // Reads one number and moves p, taken by reference, behind its last digit. The test of the
    // first character refuses an empty number, a sign and leading blanks, which strtoul would
    // accept.
    auto number = [&](const char*& p) {
        if (*p < '0' || *p > '9')
            throw reported_error(bad);
        unsigned long long v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<unsigned>(*p++ - '0');
            // Testing after each digit keeps v below 2^32 before the next multiplication by 10, so
            // the 64-bit v cannot overflow however long the text is.
            if (v > UINT32_MAX)
                throw reported_error(bad);
        }
        return static_cast<std::uint32_t>(v);
    };
    const char* p = text;
    w = number(p);
    // A height of 0 stands for "not given"; the check below then takes the width for it.
    h = 0;
    if (*p == ':') {
        ++p;
        h = number(p);
    }
    // Anything left behind the last number, such as a third ":N", refuses the whole text.
    if (*p)
        throw reported_error(bad);
    // Tiles other than multiples of 16 are not valid TIFF; strips (W = 0) may have any height.
    std::uint32_t tw = w, th = h ? h : w;
    // "512" is tested as 512 x 512 and passes; "256:100" fails because 100 % 16 is 4; "0:100" asks
    // for strips and skips the test.
    if (w != 0 && (tw % 16 || th % 16))
        throw reported_error("Tile width and length must be multiples of 16.\n");
}

// A real number as strtod reads it; none gives the message.
double read_real(const char*& p, const char* message)
{
    char* end;
    double v = std::strtod(p, &end);
    if (end == p)
        throw reported_error(message);
    // Moving the caller's pointer lets read_resolution go on at the ':' behind the number.
    p = end;
    return v;
}

// The first number is required; a later one that is missing leaves its element of r as it was
// before the call. The last check covers all three elements, including those not read.
void read_resolution(const char* text, std::array<double, 3>& r)
{
    const char* p = text;
    r[0] = read_real(p, "Please give 3 floating-point numbers separated by ':'.\n");
    for (int i = 1; i < 3 && *p == ':'; ++i) {
        char* end;
        double v = std::strtod(p + 1, &end);
        // A colon without a number behind it ends the reading without an error of its own.
        if (end == p + 1)
            break;
        r[static_cast<std::size_t>(i)] = v;
        p = end;
    }
    // Written as a negated "greater than" so that NaN, which strtod accepts as text, is refused
    // too: every comparison with it is false.
    if (!(r[0] > 0 && r[1] > 0 && r[2] > 0))
        throw reported_error("Need positive numbers.\n");
}

// One number is enough: "64" sets v[0] and leaves v[1] and v[2] at their earlier values. The test
// for zero then looks at all three.
void read_triple(const char* text, std::array<std::uint32_t, 3>& v)
{
    if (parse_uint3(text, v[0], v[1], v[2]) == 0)
        throw reported_error("Please give 3 integers separated by ':'.\n");
    if (v[0] == 0 || v[1] == 0 || v[2] == 0)
        throw reported_error("Need positive integers.\n");
}

// The lines of an input list, each one entry; a final line feed adds none.
void read_input_list(const std::string& path, std::vector<std::string>& files)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw reported_error("Failed to open input file list.\n");
    std::string line;
    // Entries are appended, so names already in files stay in front and the order of the lines is
    // kept. An empty line in the middle becomes an empty entry.
    while (std::getline(in, line))
        files.push_back(line);
    // The loop ends when getline fails; reaching the end of the file is the one regular reason, so
    // a stop without eof counts as a read error.
    if (in.bad() || !in.eof())
        throw reported_error("Failed to read line.\n");
}

} // namespace

// Each number is stored as soon as it is read, so the count tells which variables are set: "8:16"
// gives 2 and leaves z alone, "8:" gives 1.
int parse_uint3(const char* text, std::uint32_t& x, std::uint32_t& y, std::uint32_t& z)
{
    std::uint32_t* out[] = {&x, &y, &z};
    const char* p = text;
    int n = 0;
    for (; n < 3; ++n) {
        // The separator is expected before the second and third number; any other character there
        // ends the reading and stays unread.
        if (n > 0) {
            if (*p != ':')
                break;
            ++p;
        }
        char* end;
        unsigned long v = std::strtoul(p, &end, 10);
        if (end == p)
            break;
        *out[n] = static_cast<std::uint32_t>(v);
        p = end;
    }
    return n;
}

// Reading stops at the first character that is no digit. The result is cut to 32 bits and then
// taken as signed: "4294967295" becomes -1, and so does "-1", since strtoul negates in unsigned
// arithmetic.
bool parse_uint(const char* text, int& value)
{
    char* end;
    unsigned long v = std::strtoul(text, &end, 10);
    if (end == text)
        return false;
    value = static_cast<int>(static_cast<std::uint32_t>(v));
    return true;
}

// A repeated option replaces its earlier value, except that -f and --plugin-args collect theirs.
// --help and --version return at once, so what follows them is not examined, while an error in
// front of them is still thrown.
std::optional<convert_options> parse_options(cli_helper& helper, int argc, char** argv,
                                             std::ostream& out)
{
    convert_options opts;
    optind = 0; // full re-initialisation, so that the parser can run more than once
    // Silences getopt's own messages; bad options are reported through the helper.
    opterr = 0;
    bool compress = false, to_nrrd = false, compare = false, to_tiled = false, hash = false;
    bool resume = false;
    for (;;) {
        // The leading ':' makes getopt_long return ':' for a missing argument and '?' for an
        // unknown option, so the default case can pass the difference on in c. A double colon
        // marks an optional value that must be attached: "-j4", not "-j 4".
        int c = getopt_long(argc, argv, ":c:f:i:r:s:d:w:j::B:C::Y", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'c':
            opts.config = optarg;
            break;
        case 'f':
            opts.prep.files.emplace_back(optarg);
            break;
        case 'i':
            // Just the path is kept here. check_conversion reads the list later, so its entries
            // follow all -f files whatever the order of the options.
            opts.input_list = optarg;
            break;
        case 'r':
            read_resolution(optarg, opts.prep.resolution);
            break;
        case 's':
            read_triple(optarg, opts.prep.cube_size);
            // A width of 100 is refused, as 100 % 8 is 4. The depth has no such rule here.
            if (opts.prep.cube_size[0] % 8 || opts.prep.cube_size[1] % 8)
                throw reported_error("Width and height must be multiples of 8.\n");
            break;
        case 'd':
            read_triple(optarg, opts.prep.factors);
            break;
        case opt_ratio: {
            // read_real moves the pointer it is given, so it gets a copy and optarg stays
            // untouched.
            const char* p = optarg;
            double v = read_real(p, "Please give 1 float.\n");
            // The negated range test also refuses NaN.
            if (!(v >= 0 && v <= 1))
                throw reported_error("ratio out of range.\n");
            opts.prep.ratio = v;
            break;
        }
        case 'w':
            opts.workdir = optarg;
            break;
        case 'j':
            // A bare -j stores 0 as the marker for "one per hardware thread", which
            // check_conversion resolves. An explicit 0 is refused below, so the marker cannot be
            // typed.
            if (!optarg) {
                opts.jobs = 0;
            } else {
                opts.jobs = read_int(optarg);
                if (opts.jobs <= 0)
                    throw reported_error("Need a positive integer.\n");
            }
            break;
        case 'B': {
            const char* p = optarg;
            double v = read_real(p, "Please give a floating-point number.\n");
            if (!(v > 0))
                throw reported_error("Need a positive number.\n");
            opts.buffer_gib = v;
            break;
        }
        case 'C':
            // -C also sets the work directory, in the same field as -w; when both are given, the
            // later one decides the directory.
            resume = true;
            opts.workdir = optarg ? std::filesystem::path(optarg) : std::filesystem::current_path();
            break;
        case 'Y':
            opts.yes = true;
            break;
        case opt_tiled:
            // Two levels of absence: an optional without a value means no tiled copies, one that
            // holds an empty path means copies beside the input files.
            opts.tiled = optarg ? std::filesystem::path(optarg) : std::filesystem::path();
            break;
        case opt_plugin:
            opts.prep.plugin = optarg;
            break;
        case opt_plugin_args:
            opts.prep.plugin_args.emplace_back(optarg);
            break;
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
            // Without a value, tile_w and tile_h keep what they held.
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
    // optind now stands at the first positional argument; everything from there on is copied in
    // order.
    for (int i = optind; i < argc; ++i)
        opts.args.emplace_back(argv[i]);

    // The first mode that applies, in this order.
    const char* first = "<input-cube>";
    const char* second = "<output-file>";
    // When several mode flags are given, the earlier branch wins: --hash with --compress
    // compresses. -C counts in the last branch alone.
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
        // Takes one or more files, so it returns before the check for two arguments below.
        opts.mode = convert_mode::hash;
        if (opts.args.empty())
            throw reported_error("argument <tiff-file> missing");
        return opts;
    } else {
        // The positional arguments of these two modes are left to check_conversion.
        opts.mode = resume ? convert_mode::resume : convert_mode::convert;
        return opts;
    }
    // Reached by the four modes that take two file names; first and second hold the names the
    // message should use.
    if (opts.args.empty())
        throw reported_error(std::string("argument ") + first + " missing");
    if (opts.args.size() < 2)
        throw reported_error(std::string("argument ") + second + " missing");
    return opts;
}

// Completes opts in place for the convert and resume modes. The steps build on each other: the
// list is read before the files are checked, and the repository argument is parsed before the
// address is judged.
void check_conversion(convert_options& opts)
{
    if (opts.mode == convert_mode::convert) {
        auto& files = opts.prep.files;
        // One element suffices as a test for a missing -r, because read_resolution lets a value
        // through only when all three are positive.
        if (!(opts.prep.resolution[0] > 0))
            throw reported_error("resolution not specified.\n");
        if (opts.input_list)
            read_input_list(*opts.input_list, files);
        if (files.empty())
            throw reported_error("No input files specified.\n");
        // front() and back() need a non-empty vector, which the check before this one ensures.
        if (is_blank_slice(files.front()) || is_blank_slice(files.back()))
            throw reported_error("The first and last slices must not be BLACK or WHITE.\n");
    }
    if (opts.args.empty())
        throw reported_error("argument <repo> missing");
    if (opts.args.size() > 1)
        throw reported_error("too many arguments");
    auto& srv = opts.server;
    try {
        // Its errors are rethrown as reported_error, so a malformed <repo> is reported like other
        // usage errors.
        parse_repo(opts.args[0], srv.user, srv.host, srv.port, srv.repo);
    } catch (const std::exception& e) {
        throw reported_error(e.what());
    }
    // The id becomes a path of every upload and the name of the server's project.
    if (const char* why = check_name(srv.repo.data(), static_cast<int>(srv.repo.size())))
        throw reported_error("in <repo>: invalid repository id `" + srv.repo + "': " + why);
    if (srv.repo.size() < 3)
        throw reported_error("in <repo>: repository id `" + srv.repo +
                             "' is shorter than 3 characters");
    if (!opts.config.empty())
        apply_client_config_file(opts.config,
                                 {srv.host, srv.port, srv.user, srv.password, srv.certificate});
    // Comes after both sources of the address, the <repo> argument and the configuration file,
    // have been read.
    require_client_address(srv.host, srv.port, srv.user);
    if (opts.jobs == 0) {
        // hardware_concurrency may return 0 when the number is unknown; one worker is used then.
        unsigned n = std::thread::hardware_concurrency();
        opts.jobs = n ? static_cast<int>(n) : 1;
    }
    if (opts.workdir.empty())
        opts.workdir = std::filesystem::current_path();
    // The product is computed in floating point, so fractions of a GiB count: 1.5 gives 1610612736
    // bytes.
    opts.buffer_bytes = static_cast<std::uint64_t>(opts.buffer_gib * 1024 * 1024 * 1024);
}

} // namespace vorn::convert
