/*
 * Prepares a conversion from TIFF slices, or hands over to the plug-in preparation when one is
 * named. The calling thread reads the header of each page and queues it, while sampling threads
 * take the entries in order and add a random band of rows from each to the downsampled volume. The
 * first page fixes the geometry, the factors and the sample type, and only then are the threads
 * started. Once they are joined, the cube size is chosen from the final depth, and the volumes,
 * the state file and the summary are written.
 */
#include "convert/prepare.hh"

#include "convert/state-file.hh"
#include "convert/tiff-slice.hh"
#include "vorn/cli.hh"
#include "vorn/print.hh"

#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tiffio.h>

namespace vorn::convert {

namespace {

// Largest w * h * (w + h) that choose_factors accepts for a downsampled slice.
constexpr std::uint64_t max_plane = 671'088'641;
// Largest automatic cube in voxels, equal to 256 * 256 * 256.
constexpr std::uint64_t max_cube = 16'777'216;
// How far blank slices may run ahead of the workers. The limit is far above that for files because
// a blank costs no reading, and blanks before the first file are queued while no worker exists
// yet.
constexpr std::uint64_t blank_ahead = 131'070;

// Rounds up, so a partial last group counts: 10 slices by 4 give 3. b must not be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b)
{
    return (a + b - 1) / b;
}

// Next multiple of 8: 9 becomes 16, and 16 stays.
std::uint64_t up8(std::uint64_t v)
{
    return (v + 7) / 8 * 8;
}

// An open TIFF file, closed with this object.
struct tiff_file {
    TIFF* tif = nullptr;
    // The "m" turns off memory mapping. A failed open leaves tif null, which callers have to test.
    explicit tiff_file(const std::string& name) : tif(TIFFOpen(name.c_str(), "rm")) {}
    ~tiff_file()
    {
        if (tif)
            TIFFClose(tif);
    }
    // A copy would close the same handle twice.
    tiff_file(const tiff_file&) = delete;
    tiff_file& operator=(const tiff_file&) = delete;
};

} // namespace

// Given factors are taken as they are, with x deciding whether they were given. Otherwise the axis
// with the smallest downsampled voxel is coarsened step by step, which keeps voxels close to
// cubic. For 1000 by 1000 with equal voxel sizes, the measure starts at 2,000,000,000; fx = 2
// gives 750,000,000, then fy = 2 gives 250,000,000, which fits, so the factors are 2, 2, 1. Voxel
// sizes must be positive.
ds_choice choose_factors(std::uint32_t W, std::uint32_t H, const std::array<double, 3>& res,
                         const std::array<std::uint32_t, 3>& given)
{
    ds_choice c;
    if (given[0] != 0) {
        c.factors = given;
        c.width = static_cast<std::uint32_t>(ceil_div(W, given[0]));
        c.height = static_cast<std::uint32_t>(ceil_div(H, given[1]));
        return c;
    }
    std::uint64_t fx = 1, fy = 1, fz = 1, w = W, h = H;
    while (w * h * (w + h) > max_plane) {
        double sx = fx * res[0], sy = fy * res[1], sz = fz * res[2];
        // Picks the smallest of the three sizes; x wins a tie with y or z, and y wins one with z.
        // A step in z leaves w and h unchanged, but lets x and y have their turn later.
        if (sx > sy)
            ++(sy > sz ? fz : fy);
        else
            ++(sx > sz ? fz : fx);
        w = ceil_div(W, fx);
        h = ceil_div(H, fy);
    }
    c.factors = {static_cast<std::uint32_t>(fx), static_cast<std::uint32_t>(fy),
                 static_cast<std::uint32_t>(fz)};
    c.width = static_cast<std::uint32_t>(w);
    c.height = static_cast<std::uint32_t>(h);
    return c;
}

// Splits the axis with the longest physical extent until a cube fits max_cube. For 512 in each
// direction and equal voxel sizes, x, y and z are halved in turn, ending at 256 * 256 * 256, which
// is exactly the limit. The counters u, t and i are the parts along x, y and z.
std::array<std::uint32_t, 3> choose_cube_size(std::uint32_t W, std::uint32_t H, std::uint32_t D,
                                              const std::array<double, 3>& res)
{
    std::uint64_t cx = up8(W), cy = up8(H), cz = up8(D);
    // The whole volume fits in one cube. Its width and height are rounded up to 8, but its depth
    // stays D.
    if (cx * cy * cz <= max_cube)
        return {static_cast<std::uint32_t>(cx), static_cast<std::uint32_t>(cy), D};
    std::uint64_t u = 1, t = 1, i = 1;
    do {
        double ex = cx * res[0], ey = cy * res[1], ez = cz * res[2];
        if (ey > ex)
            ++(ez > ey ? i : t);
        else
            ++(ez > ex ? i : u);
        cx = up8(ceil_div(W, u));
        cy = up8(ceil_div(H, t));
        cz = up8(ceil_div(D, i));
    } while (cx * cy * cz > max_cube);
    // An unsplit depth is returned unrounded, so a volume of 20 slices gets a depth of 20 and not
    // 24.
    return {static_cast<std::uint32_t>(cx), static_cast<std::uint32_t>(cy),
            i == 1 ? D : static_cast<std::uint32_t>(cz)};
}

std::string summary_text(const summary_values& v)
{
    std::ostringstream out;
    const auto& r = v.resolution;
    const auto& s = v.sizes;
    const auto& c = v.cube_size;
    out << "Input images: " << v.bps << " bit, " << v.spp
        << (v.spp >= 2 ? " channels, " : " channel, ") << s[0] << "*" << s[1] << "*" << s[2]
        << " voxels (" << s[0] * r[0] << "*" << s[1] * r[1] << "*" << s[2] * r[2] << " µm³)\n";
    out << "Output cubes: " << v.bps << " bit, " << c[0] << "*" << c[1] << "*" << c[2]
        << " voxels (" << c[0] * r[0] << "*" << c[1] * r[1] << "*" << c[2] * r[2] << " µm³)\n";
    out << "Downsampled volume [MIP/MEAN]: " << v.ds_sizes[0] << "*" << v.ds_sizes[1] << "*"
        << v.ds_sizes[2] << " voxels (factors " << v.factors[0] << ":" << v.factors[1] << ":"
        << v.factors[2] << ")\n";
    // The first factor is widened so that the product is computed in 64 bits.
    std::uint64_t bits = std::uint64_t{c[0]} * c[1] * c[2] * v.bps;
    std::uint64_t bytes = bits / 8;
    constexpr double gib = 1024.0 * 1024 * 1024, mib = 1024.0 * 1024;
    // The upper limit concerns a block of 3*3*3 cubes exceeding 1 GiB, the lower one a single cube
    // below 4 MiB. A 256 * 256 * 256 cube of 8 bits has 16 MiB, or 432 MiB for 27, and gets no
    // warning; 128 * 128 * 128 has 2 MiB and is reported as small.
    if (27 * bytes > 1'073'741'824)
        out << "WARN: Output cubes might be too big! (" << 27 * bytes / gib
            << " GiB for 3*3*3 cubes)\n";
    else if (bits <= 33'554'431)
        out << "WARN: Output cubes might be too small! (" << bytes / mib << " MiB per cube)\n";
    return out.str();
}

void check_state_value(const std::string& value, const char* what)
{
    if (value.find('\n') != std::string::npos)
        throw reported_error(std::string(what) + " holds a line feed: '" + value + "'. Abort.");
}

// Called by the scanning thread alone. It waits while more than ahead entries are untaken: with 4
// jobs the limit for files is 8, so depth 20 with 11 taken has to wait. A failure also ends the
// wait.
void prepare_helper::queue(slice_entry entry, std::uint64_t ahead)
{
    {
        std::unique_lock lock(_mutex);
        _space.wait(lock, [&] { return depth - _next <= ahead || _failure; });
        slices.push_back(std::move(entry));
    }
    _work.notify_one();
    // Raised outside the lock, since the workers do not read depth.
    ++depth;
}

// Body of a sampling thread; T is the sample type chosen from the first page. The index taken
// under the lock is the slice's z position, so threads may finish slices in any order.
template <class T>
void prepare_helper::handle(double ratio)
{
    std::random_device rd("default");
    std::mt19937 rng(rd());
    std::vector<T> buffer;
    std::vector<unsigned char> scratch;
    for (;;) {
        slice_entry entry;
        std::uint32_t k;
        {
            std::unique_lock lock(_mutex);
            // _finished is looked at when no entry is left, so entries queued before the end of
            // the scan are still taken.
            while (_next >= slices.size()) {
                if (_finished) {
                    print("handle: finish");
                    return;
                }
                _work.wait(lock);
            }
            k = static_cast<std::uint32_t>(_next++);
            // Copied under the lock, because a later push_back may move the elements of slices.
            entry = slices[k];
            if (_failure) {
                // After a failure the entries are only taken, so that the scan never waits.
                lock.unlock();
                _space.notify_all();
                continue;
            }
        }
        _space.notify_all();
        // A blank adds no samples, but its index has been used up, so the slices after it keep
        // their place.
        if (is_blank_slice(entry.name))
            continue;
        try {
            tiff_file file(entry.name);
            print("handle: ", entry.name);
            // An open file is at its first page already; selecting it again would read its
            // directory a second time.
            if (!file.tif || (TIFFCurrentDirectory(file.tif) != entry.page &&
                              !TIFFSetDirectory(file.tif, static_cast<tdir_t>(entry.page))))
                throw std::runtime_error("failed to set directory");
            tiff_block_reader reader;
            reader.width = width;
            reader.length = height;
            reader.spp = spp;
            reader.bps = bps;
            read_tiff_slice<T>(reader, file.tif);
            const std::uint32_t tw = reader.block_w, th = reader.block_h;
            buffer.assign(std::size_t{tw} * th * spp, 0);
            // Grows in whole block rows up to the wanted share without passing the height. For
            // 1000 rows, a ratio of 0.003 and blocks 16 rows high, m stays 16 and y0 is one of 62
            // multiples of 16, from 0 to 976.
            std::uint32_t m = th;
            while (m < height * ratio && std::uint64_t{m} + th <= height)
                m += th;
            std::uint32_t y0 = th * static_cast<std::uint32_t>(rng() % ((height - m) / th + 1));
            // A block at least as high as the slice leaves no choice of start, whatever the draw
            // gave; y1 is then cut to the height.
            if (m >= height)
                y0 = 0;
            std::uint32_t y1 =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{y0} + m, height));
            for (std::uint32_t y = y0; y < y1; y += th)
                for (std::uint32_t x = 0; x < width; x += tw) {
                    reader.read_block(reader, file.tif, scratch, x, y, buffer.data());
                    ds->add_tile(k, x, y, tw, th, buffer.data());
                }
            print("///handle: ", entry.name);
        } catch (...) {
            std::lock_guard lock(_mutex);
            // The first failure is kept. The notification wakes a scan waiting in queue(), which
            // would otherwise wait for space.
            if (!_failure)
                _failure = std::current_exception();
            _space.notify_all();
        }
    }
}

void prepare_helper::scan_slices(const PrepareArgs& args, unsigned jobs)
{
    TIFFSetWarningHandler(nullptr);
    std::vector<std::thread> threads;
    const std::uint64_t ahead = 2 * std::uint64_t{jobs};
    std::exception_ptr failure;
    try {
        for (std::size_t i = 0; i < args.files.size(); ++i) {
            const std::string& name = args.files[i];
            check_state_value(name, "File name");
            if (is_blank_slice(name)) {
                queue({name, 0}, blank_ahead);
            } else {
                tiff_file file(name);
                if (!file.tif)
                    throw reported_error("Error opening TIFF file: '" + name + "'. Abort.");
                // Each page of a multi-page file becomes a slice of its own.
                do {
                    std::uint32_t w, h;
                    std::uint16_t s, b;
                    read_tiff_info(file.tif, w, h, s, b);
                    auto page = static_cast<std::uint32_t>(TIFFCurrentDirectory(file.tif));
                    if (!ds) {
                        width = w;
                        height = h;
                        spp = s;
                        bps = b;
                        auto c = choose_factors(w, h, args.resolution, factors);
                        factors = c.factors;
                        ds_sizes[0] = c.width;
                        ds_sizes[1] = c.height;
                        ds = bps <= 8 ? make_dshelper<unsigned char>()
                                      : make_dshelper<unsigned short>();
                        ds->width = width;
                        ds->height = height;
                        ds->channels = spp;
                        ds->fx = factors[0];
                        ds->fy = factors[1];
                        ds->fz = factors[2];
                        ds->out_width = ds_sizes[0];
                        ds->out_height = ds_sizes[1];
                        ds->_initialized = true;
                        // Started after the geometry and ds are complete, so the threads can read
                        // these members without the lock.
                        for (unsigned j = 0; j < jobs; ++j)
                            threads.emplace_back([this, ratio = args.ratio] {
                                if (bps <= 8)
                                    handle<unsigned char>(ratio);
                                else
                                    handle<unsigned short>(ratio);
                            });
                    } else {
                        // Later loads read every page with the first page's geometry.
                        if (w != width || h != height)
                            throw reported_error("Inconsistant width/height among slices: " +
                                                 std::to_string(i) + ": " + name);
                        if (s != spp)
                            throw reported_error("Inconsistant number of spp among slices.");
                        if (b != bps)
                            throw reported_error(
                                "Inconsistant number of bits per channel among slices.");
                    }
                    queue({name, page}, ahead);
                    {
                        std::lock_guard lock(_mutex);
                        // Leaves the page loop only; the same test after it ends the loop over the
                        // files.
                        if (_failure)
                            break;
                    }
                } while (TIFFReadDirectory(file.tif));
            }
            std::lock_guard lock(_mutex);
            if (_failure)
                break;
        }
    } catch (...) {
        // Kept until the threads are joined: destroying a joinable std::thread would terminate the
        // program.
        failure = std::current_exception();
    }
    print("before sched_fini");
    {
        // Set under the lock so that a worker between its test and its wait cannot miss the
        // notification.
        std::lock_guard lock(_mutex);
        _finished = true;
    }
    _work.notify_all();
    print("after sched_fini");
    // The depth is known only now. The test avoids a division by zero when no page has set the
    // factors.
    ds_sizes[2] = factors[2] ? static_cast<std::uint32_t>(ceil_div(depth, factors[2])) : 0;
    for (auto& t : threads)
        t.join();
    print("joined all");
    // An error of the scan itself takes precedence over one from a worker.
    if (failure)
        std::rethrow_exception(failure);
    if (_failure)
        std::rethrow_exception(_failure);
}

// Needs a finished scan and a chosen cube_size. The state is written last, after both downsampled
// volumes.
void prepare_helper::write_state(const std::filesystem::path& workdir,
                                 const std::array<double, 3>& res) const
{
    ds->set_slice_count(depth);
    ds->save_downsample(workdir / "downsample", true);
    ds->save_downsample(workdir / "downsample", false);
    tiff_state st;
    st.sizes = {width, height, depth};
    st.spp = spp;
    st.bps = bps;
    st.cube_size = cube_size;
    st.resolution = res;
    st.factors = factors;
    for (const auto& e : slices)
        st.slices.push_back({{}, e.page, e.name});
    write_state_file(workdir, tiff_state_header(st));
}

void prepare_helper::print_summary(std::ostream& err, const std::array<double, 3>& res) const
{
    summary_values v;
    v.bps = bps;
    v.spp = spp;
    v.sizes = {width, height, depth};
    v.cube_size = cube_size;
    v.ds_sizes = ds_sizes;
    v.resolution = res;
    // Converted because the summary also serves plug-ins, whose factors may be fractional.
    v.factors = {double(factors[0]), double(factors[1]), double(factors[2])};
    err << summary_text(v) << std::flush;
}

void PrepareArgs::prepare(const std::filesystem::path& workdir, unsigned jobs) const
{
    if (!plugin.empty()) {
        prepare_plugin(*this, workdir, std::cerr);
        return;
    }
    std::filesystem::create_directories(workdir);
    prepare_helper h;
    h.factors = factors;
    h.scan_slices(*this, jobs ? jobs : 1);
    // Has to follow the scan, which determines width, height and depth. A zero in x means that no
    // cube size was given.
    h.cube_size =
        cube_size[0] != 0 ? cube_size : choose_cube_size(h.width, h.height, h.depth, resolution);
    h.write_state(workdir, resolution);
    h.print_summary(std::cerr, resolution);
}

} // namespace vorn::convert
