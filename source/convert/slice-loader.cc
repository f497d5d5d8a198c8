// The loaders of a TIFF conversion: a cube gathers each of its slices through the tile cache,
// and a sweep feeds a whole slice to the overview and writes its tiled copy.
#include "convert/conversion-helper.hh"
#include "convert/prepare-args.hh"
#include "convert/tiff-tiled.hh"
#include "vorn/assert.hh"
#include "vorn/print.hh"

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace vorn::convert {

namespace {

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The block geometry a tiled copy's description starts with: "W:H:0x<crc>"; a missing or
// empty height counts as 0. False when it does not start with a number.
bool parse_tile_info(const char* text, std::uint32_t& w, std::uint32_t& h)
{
    auto number = [](const char*& p, std::uint32_t& v) {
        if (*p < '0' || *p > '9')
            return false;
        std::uint64_t n = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + static_cast<unsigned>(*p++ - '0');
            if (n > UINT32_MAX)
                return false;
        }
        v = static_cast<std::uint32_t>(n);
        return true;
    };
    const char* p = text;
    if (!number(p, w))
        return false;
    h = 0;
    if (*p == ':') {
        ++p;
        if (!number(p, h))
            h = 0;
    }
    return true;
}

} // namespace

std::filesystem::path tiled_copy_path(const std::filesystem::path& dir,
                                      const std::filesystem::path& input, std::uint32_t page)
{
    std::filesystem::path parent = dir.empty() ? input.parent_path() : dir;
    std::string name = input.stem().string() + "-tiled";
    if (page != 0)
        name += "-" + std::to_string(page);
    name += input.extension().string();
    return parent / name;
}

std::vector<unsigned char> read_whole_file(const std::filesystem::path& path, std::mutex& lock)
{
    std::unique_ptr<std::FILE, file_closer> f(std::fopen(path.c_str(), "rb"));
    if (!f)
        throw std::runtime_error("error open: " + path.string());
    if (::fseeko(f.get(), 0, SEEK_END) != 0)
        throw std::runtime_error("error seek");
    off_t size = ::ftello(f.get());
    if (size < 0)
        throw std::runtime_error("error tell");
    if (::fseeko(f.get(), 0, SEEK_SET) != 0)
        throw std::runtime_error("error seek");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size) + 1);
    std::size_t n;
    {
        std::lock_guard guard(lock);
        n = std::fread(bytes.data(), 1, bytes.size(), f.get());
    }
    if (std::ferror(f.get()))
        throw std::runtime_error("error read2");
    // Exactly the size told, and then the end: a file that shrank or grew is refused.
    if (n != static_cast<std::size_t>(size) || !std::feof(f.get()))
        throw std::runtime_error("error read");
    bytes.resize(n);
    return bytes;
}

template <class T>
void conversion_helper::copy_slice(const job_id& id, std::uint32_t zz, file_st& f, job_st& job)
{
    const auto [W, H, D] = state.sizes;
    const auto [cx, cy, cz] = state.cube_size;
    const tiff_block_reader& r = f.reader;
    const std::uint32_t tw = r.block_w, th = r.block_h, spp = r.spp;
    const bool feeds_overview = state.slices[zz].tiled.empty();
    thread_local std::vector<unsigned char> scratch;
    const std::uint64_t x_end = std::min<std::uint64_t>(std::uint64_t{id.x} + cx, W);
    const std::uint64_t y_end = std::min<std::uint64_t>(std::uint64_t{id.y} + cy, H);
    const std::uint64_t plane = std::uint64_t{tw} * th;
    std::uint64_t visited = 0, cached = 0;
    for (std::uint64_t ty = id.y - id.y % th; ty < y_end; ty += th)
        for (std::uint64_t tx = id.x - id.x % tw; tx < x_end; tx += tw) {
            auto x32 = static_cast<std::uint32_t>(tx), y32 = static_cast<std::uint32_t>(ty);
            ++visited;
            auto e = cache->get(zz, x32, y32);
            if (e) {
                ++cached;
            } else {
                auto buf = std::make_unique<T[]>(plane * spp);
                r.read_block(r, f.tif.get(), scratch, x32, y32, buf.get());
                // Tiles read from the input itself also make its overview: one read for both.
                if (feeds_overview)
                    ds->add_tile(zz, x32, y32, tw, th, buf.get());
                e = cache->put<T>(zz, x32, y32, tw, th, spp, std::move(buf));
            }
            // clang-format off
            vorn_assert(e->check(tw, th, spp));
            // clang-format on
            const T* src = e->template samples<T>();
            src += plane * id.channel;
            const std::uint64_t xx0 = std::max<std::uint64_t>(tx, id.x);
            const std::uint64_t xx1 = std::min(x_end, tx + tw);
            const std::uint64_t yy0 = std::max<std::uint64_t>(ty, id.y);
            const std::uint64_t yy1 = std::min(y_end, ty + th);
            // clang-format off
            vorn_assert(xx0 < xx1 && yy0 < yy1);
            // clang-format on
            for (std::uint64_t yy = yy0; yy < yy1; ++yy) {
                const T* row = src + (yy - ty) * tw + (xx0 - tx);
                std::uint16_t* out =
                    job.data.get() + (xx0 - id.x) +
                    std::uint64_t{cx} * ((yy - id.y) + std::uint64_t{cy} * (zz - id.z));
                copy_cube_row(row, out, xx1 - xx0);
            }
        }
    job.stats.tiles += visited;
    job.stats.cached += cached;
}

void conversion_helper::handle_slice_work(const job_id& id, std::uint32_t zz, file_st& f,
                                          job_st& job)
{
    const slice_record& rec = state.slices[zz];
    // clang-format off
    vorn_assert(f.zz == zz && f.busy && id.z <= zz && zz < std::uint64_t{id.z} + state.cube_size[2] && zz < state.sizes[2]);
    // clang-format on
    if (is_blank_slice(rec.name))
        return;
    if (state.bps > 16)
        throw std::logic_error("unsuported bps");
    const auto t0 = clock::now();
    if (!f.open) {
        const std::string& path = rec.tiled.empty() ? rec.name : rec.tiled.string();
        // Read, not mapped: hundreds of slices stay open, and the mapped pages of each would
        // count towards the converter's resident memory, beside the tile cache that bounds it.
        f.tif = Tiff(TIFFOpen(path.c_str(), "rm"));
        if (!f.tif)
            throw std::runtime_error("cannot open slice: " + path);
        if (rec.tiled.empty() && !TIFFSetDirectory(f.tif.get(), static_cast<tdir_t>(rec.page)))
            throw std::runtime_error("failed to set directory");
        f.reader = {};
        f.reader.width = state.sizes[0];
        f.reader.length = state.sizes[1];
        f.reader.spp = state.spp;
        f.reader.bps = state.bps;
        if (state.bps <= 8)
            read_tiff_slice<unsigned char>(f.reader, f.tif.get());
        else
            read_tiff_slice<unsigned short>(f.reader, f.tif.get());
        f.open = true;
    }
    if (state.bps <= 8)
        copy_slice<unsigned char>(id, zz, f, job);
    else
        copy_slice<unsigned short>(id, zz, f, job);
    job.stats.load_us += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - t0).count());
}

void conversion_helper::handle_slice_sweep_work(std::uint32_t zz, file_st& f)
{
    const slice_record& rec = state.slices[zz];
    // clang-format off
    vorn_assert(f.zz == zz && f.busy_sweep);
    // clang-format on
    if (is_blank_slice(rec.name))
        return;
    if (state.bps > 16)
        throw std::logic_error("unsuported bps");
    const auto [W, H, D] = state.sizes;
    tile_callback add = [&](std::uint32_t x, std::uint32_t y, std::int32_t w, std::int32_t h,
                            const void* data) {
        ds->add_tile(zz, x, y, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), data);
        return true;
    };
    // Feeds the tiles of tw × th the overview still lacks.
    auto sweep_missing = [&](TIFF* tif, std::uint32_t tw, std::uint32_t th) {
        auto missing = ds->missing_tiles(zz, tw, th);
        if (missing.empty()) {
            std::cerr << "!!!!!!!!!!!!!!!!!!! false alarm\n";
            return;
        }
        missing.push_back({W, H});
        for_each_tiff_tile(tif, tw, th, add, missing.data());
    };
    auto select_page = [&](const Tiff& t) {
        if (!t || !TIFFSetDirectory(t.get(), static_cast<tdir_t>(rec.page)))
            throw std::runtime_error("failed to set directory");
    };

    if (!tiled) {
        if (ds->slice_complete(zz))
            return;
        Tiff t(TIFFOpen(rec.name.c_str(), "rm"));
        select_page(t);
        auto [tw, th] = tiff_block_size(t.get());
        sweep_missing(t.get(), tw == 0 ? W : tw, th);
        return;
    }
    if (rec.tiled.empty()) {
        Tiff t = Tiff::open_mem(read_whole_file(rec.name, file_read_lock), "rm");
        select_page(t);
        vorn::print("convert to tiles: \"", rec.name, "\"");
        const auto out = tiled_copy_path(*tiled, rec.name, rec.page);
        bool ok;
        try {
            ok = convert_to_tiled(t.get(), out, 0, add, nullptr);
        } catch (const std::runtime_error&) {
            ok = false;
        }
        if (ok) {
            f.tiled_path = out;
            if (tiled->empty())
                f.superseded = rec.name;
        } else {
            std::fprintf(stderr, "! failed to convert to tile: %s\n", rec.name.c_str());
            std::error_code ec;
            std::filesystem::remove(out, ec);
            auto temp = out;
            std::filesystem::remove(temp.replace_extension(".tif-temp"), ec);
        }
        return;
    }
    if (ds->slice_complete(zz))
        return;
    Tiff t = Tiff::open_mem(read_whole_file(rec.tiled, file_read_lock), "rm");
    if (!t || !TIFFIsTiled(t.get()))
        throw std::runtime_error("not a tiled copy: " + rec.tiled.string());
    const char* desc = nullptr;
    if (TIFFGetField(t.get(), TIFFTAG_IMAGEDESCRIPTION, &desc) != 1 || !desc) {
        std::cerr << "!!!!!!!!!!!!!!!!!!! missing tileinfo 1\n";
        return;
    }
    std::uint32_t tw = 0, th = 0;
    // A zero size would leave no tile to ask for.
    if (!parse_tile_info(desc, tw, th) || tw == 0 || th == 0) {
        std::cerr << "!!!!!!!!!!!!!!!!!!! missing tileinfo 2\n";
        return;
    }
    sweep_missing(t.get(), tw, th);
}

} // namespace vorn::convert
