// The downsample file: the version, then for each plane its block (counts, and for each channel
// the MIP and the sums) followed by one record per input slice of the plane (mask length, tiles
// per row, mask bytes). A create save writes a new file beside the old one and renames it; an
// update save writes the changed ranges to a synced journal first, so that a crash at any point
// leaves either the old or the new state readable.
#include "convert/dshelper-impl.hh"
#include "vorn/assert.hh"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::convert::dshelper_PRIV {
namespace {

constexpr char journal_magic[8] = {'V', 'D', 'S', 'J', 'R', 'N', 'L', '1'};
constexpr char journal_end[8] = {'C', 'O', 'M', 'M', 'I', 'T', 'E', 'D'};

class file_fd {
public:
    file_fd(const std::string& path, int flags) : _fd(::open(path.c_str(), flags | O_CLOEXEC, 0666))
    {
        if (_fd < 0)
            throw std::runtime_error("failed to open file");
    }
    file_fd(const file_fd&) = delete;
    file_fd& operator=(const file_fd&) = delete;
    ~file_fd()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    int get() const { return _fd; }
    void sync() const
    {
        if (::fsync(_fd) != 0)
            throw std::runtime_error("failed to sync data");
    }
    void close()
    {
        int fd = std::exchange(_fd, -1);
        if (::close(fd) != 0)
            throw std::runtime_error("failed to close downsample");
    }

private:
    int _fd;
};

void write_at(int fd, const char* data, std::size_t n, std::uint64_t off)
{
    while (n > 0) {
        ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(off));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            throw std::runtime_error("failed to write downsample");
        data += w;
        n -= static_cast<std::size_t>(w);
        off += static_cast<std::uint64_t>(w);
    }
}

// Reads exactly n bytes from where the descriptor stands.
void read_exact(int fd, void* buf, std::size_t n)
{
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            throw std::runtime_error("failed to read downsample");
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

void sync_dir(const std::filesystem::path& file)
{
    auto dir = file.parent_path();
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        throw std::runtime_error("failed to sync dir");
}

template <class V>
void append(std::string& out, const V& v)
{
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <class V>
void append_vector(std::string& out, const V& v, std::size_t n)
{
    if (v.empty())
        out.append(n * sizeof(typename V::value_type), '\0'); // a plane never filled: zeros
    else
        out.append(reinterpret_cast<const char*>(v.data()), n * sizeof(typename V::value_type));
}

std::uint64_t fnv1a(const char* p, std::size_t n)
{
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 1099511628211ull;
    }
    return h;
}

struct range {
    std::uint64_t off;
    std::string bytes;
};

std::string journal_bytes(const std::vector<range>& ranges)
{
    std::string j(journal_magic, sizeof journal_magic);
    append(j, static_cast<std::uint64_t>(ranges.size()));
    for (const auto& r : ranges) {
        append(j, r.off);
        append(j, static_cast<std::uint64_t>(r.bytes.size()));
        j += r.bytes;
    }
    append(j, fnv1a(j.data(), j.size()));
    j.append(journal_end, sizeof journal_end);
    return j;
}

// The ranges of a complete journal; empty for a torn or foreign one.
std::vector<range> parse_journal(const std::string& j)
{
    const std::size_t head = sizeof journal_magic + 8, tail = 8 + sizeof journal_end;
    if (j.size() < head + tail || j.compare(0, 8, journal_magic, 8) != 0 ||
        j.compare(j.size() - 8, 8, journal_end, 8) != 0)
        return {};
    std::uint64_t sum;
    std::memcpy(&sum, j.data() + j.size() - tail, 8);
    if (sum != fnv1a(j.data(), j.size() - tail))
        return {};
    std::uint64_t n;
    std::memcpy(&n, j.data() + 8, 8);
    std::vector<range> out;
    std::size_t pos = head;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (j.size() - tail - pos < 16)
            return {};
        range r;
        std::uint64_t len;
        std::memcpy(&r.off, j.data() + pos, 8);
        std::memcpy(&len, j.data() + pos + 8, 8);
        pos += 16;
        if (j.size() - tail - pos < len)
            return {};
        r.bytes.assign(j, pos, static_cast<std::size_t>(len));
        pos += static_cast<std::size_t>(len);
        out.push_back(std::move(r));
    }
    return out;
}

std::string journal_path(const std::filesystem::path& path)
{
    return path.string() + ".journal";
}

// Writes the ranges in place, then syncs and closes the file.
void write_ranges(file_fd& f, const std::vector<range>& ranges)
{
    for (const auto& r : ranges)
        write_at(f.get(), r.bytes.data(), r.bytes.size(), r.off);
    f.sync();
    f.close();
}

void remove_journal(const std::filesystem::path& path)
{
    ::unlink(journal_path(path).c_str());
    sync_dir(path);
}

// Applies a complete journal left by an interrupted update save, then removes it.
void recover(const std::filesystem::path& path)
{
    const std::string jpath = journal_path(path);
    int fd = ::open(jpath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string j;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        j.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    auto ranges = parse_journal(j);
    if (!ranges.empty()) {
        file_fd f(path.string(), O_WRONLY);
        write_ranges(f, ranges);
    }
    remove_journal(path);
}

} // namespace

template <class T>
std::uint64_t dshelper_impl<T>::records_bytes(const plane& p, std::uint32_t k,
                                              std::uint32_t slices) const
{
    std::uint64_t n = 0;
    for (std::uint64_t z = std::uint64_t{k} * fz;
         z < std::min<std::uint64_t>((k + 1ull) * fz, slices); ++z) {
        std::size_t slot = static_cast<std::size_t>(z - std::uint64_t{k} * fz);
        n += 8 + (slot < p.masks.size() ? p.masks[slot].bits.size() : 0);
    }
    return n;
}

template <class T>
void dshelper_impl<T>::serialize(const plane& p, std::uint32_t k, std::uint32_t slices,
                                 std::string& out) const
{
    const std::size_t n = plane_voxels();
    append_vector(out, p.count, n);
    for (unsigned c = 0; c < nchannels(); ++c) {
        append_vector(out, p.mip[c], n);
        append_vector(out, p.sum[c], n);
    }
    for (std::uint64_t z = std::uint64_t{k} * fz;
         z < std::min<std::uint64_t>((k + 1ull) * fz, slices); ++z) {
        std::size_t slot = static_cast<std::size_t>(z - std::uint64_t{k} * fz);
        const slice_mask* m = slot < p.masks.size() ? &p.masks[slot] : nullptr;
        append(out, static_cast<std::uint32_t>(m ? m->bits.size() : 0));
        append(out, m ? m->nx : std::uint32_t{0});
        if (m)
            out.append(reinterpret_cast<const char*>(m->bits.data()), m->bits.size());
    }
}

template <class T>
void dshelper_impl<T>::save_create(const std::filesystem::path& path)
{
    const std::string tmp = path.string() + ".tmp";
    file_fd f(tmp, O_WRONLY | O_CREAT | O_TRUNC);
    struct done {
        plane* p;
        std::uint64_t fileoff, changes, records;
    };
    std::vector<done> saved;
    std::unique_lock lock(_mutex);
    const std::uint64_t v = version.load();
    const std::uint32_t nplanes = plane_count_locked(), slices = _slices;
    std::string buf;
    append(buf, v);
    std::uint64_t pos = 0;
    try {
        write_at(f.get(), buf.data(), buf.size(), pos);
        pos += buf.size();
        visit_planes(lock, nplanes, [&](std::uint32_t k, plane& p) {
            buf.clear();
            serialize(p, k, slices, buf);
            saved.push_back({&p, pos, p.changes, buf.size() - block_bytes()});
            write_at(f.get(), buf.data(), buf.size(), pos);
            pos += buf.size();
            return true;
        });
        lock.unlock();
        f.sync();
        f.close();
        if (std::rename(tmp.c_str(), path.c_str()) != 0)
            throw std::runtime_error("failed to write downsample");
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    sync_dir(path);
    for (const auto& d : saved) {
        std::lock_guard plock(d.p->mutex);
        d.p->fileoff = d.fileoff;
        d.p->saved = d.changes;
        d.p->file_records = d.records;
    }
}

template <class T>
bool dshelper_impl<T>::save_update(const std::filesystem::path& path)
{
    struct done {
        plane* p;
        std::uint64_t changes;
    };
    std::vector<done> saved;
    std::vector<range> ranges;
    std::unique_lock lock(_mutex);
    const std::uint64_t v = version.load();
    const std::uint32_t nplanes = plane_count_locked(), slices = _slices;
    range head{0, {}};
    append(head.bytes, v);
    ranges.push_back(std::move(head));
    std::uint64_t pos = 8;
    bool layout_ok = true;
    visit_planes(lock, nplanes, [&](std::uint32_t k, plane& p) {
        const std::uint64_t records = records_bytes(p, k, slices);
        // A new plane, or masks that changed length, move what follows: write it all anew.
        if (p.fileoff != pos || records != p.file_records)
            return layout_ok = false;
        if (p.changes != p.saved) {
            range r{pos, {}};
            serialize(p, k, slices, r.bytes);
            ranges.push_back(std::move(r));
            saved.push_back({&p, p.changes});
        }
        pos += block_bytes() + records;
        return true;
    });
    if (!layout_ok)
        return false;
    lock.unlock();

    const std::string jpath = journal_path(path);
    {
        file_fd target(path.string(), O_WRONLY); // the file must exist
        const std::string j = journal_bytes(ranges);
        file_fd jf(jpath, O_WRONLY | O_CREAT | O_TRUNC);
        write_at(jf.get(), j.data(), j.size(), 0);
        jf.sync();
        jf.close();
        sync_dir(path);
        write_ranges(target, ranges);
    }
    remove_journal(path);
    for (const auto& d : saved) {
        std::lock_guard plock(d.p->mutex);
        d.p->saved = d.changes;
    }
    return true;
}

template <class T>
void dshelper_impl<T>::save_downsample(const std::filesystem::path& path, bool create)
{
    std::fputs("Saving downsample...", stderr);
    if (create || !save_update(path))
        save_create(path);
    std::fputs("   DONE\n", stderr);
}

template <class T>
void dshelper_impl<T>::load_downsample(const std::filesystem::path& path, std::uint32_t slices)
{
    // clang-format off
    vorn_assert(_initialized);
    // clang-format on
    recover(path);
    file_fd f(path.string(), O_RDONLY);
    std::unique_lock lock(_mutex);
    std::uint64_t v;
    read_exact(f.get(), &v, 8);
    std::uint64_t pos = 8;
    const std::uint32_t nplanes = static_cast<std::uint32_t>((std::uint64_t{slices} + fz - 1) / fz);
    _slices = std::max(_slices, slices);
    const std::size_t n = plane_voxels();
    visit_planes(lock, nplanes, [&](std::uint32_t k, plane& p) {
        alloc_plane(p);
        read_exact(f.get(), p.count.data(), n * 4);
        for (unsigned c = 0; c < nchannels(); ++c) {
            read_exact(f.get(), p.mip[c].data(), n * sizeof(T));
            read_exact(f.get(), p.sum[c].data(), n * 8);
        }
        p.fileoff = pos;
        pos += block_bytes();
        const std::uint64_t z_end = std::min<std::uint64_t>((k + 1ull) * fz, slices);
        std::uint64_t records = 0;
        for (std::uint64_t z = std::uint64_t{k} * fz; z < z_end; ++z) {
            std::size_t slot = static_cast<std::size_t>(z - std::uint64_t{k} * fz);
            if (p.masks.size() <= slot)
                p.masks.resize(slot + 1);
            slice_mask& m = p.masks[slot];
            // clang-format off
            vorn_assert(m.nx==0);
            // clang-format on
            std::uint32_t len, nx;
            read_exact(f.get(), &len, 4);
            read_exact(f.get(), &nx, 4);
            // Refuse what no mask of this geometry can be, before allocating it.
            if ((len == 0) != (nx == 0) || nx > width || len > (std::uint64_t{nx} * height + 7) / 8)
                throw std::runtime_error("failed to read downsample");
            m.nx = nx;
            m.bits.resize(len);
            read_exact(f.get(), m.bits.data(), len);
            records += 8 + len;
        }
        pos += records;
        p.file_records = records;
        p.saved = p.changes;
        return true;
    });
    version.store(v);
}

// The class itself is instantiated in dshelper.cc; these are the members defined here.
#define VORN_DSHELPER_FILE_MEMBERS(T)                                                              \
    template void dshelper_impl<T>::save_downsample(const std::filesystem::path&, bool);           \
    template void dshelper_impl<T>::load_downsample(const std::filesystem::path&, std::uint32_t);  \
    template void dshelper_impl<T>::save_create(const std::filesystem::path&);                     \
    template bool dshelper_impl<T>::save_update(const std::filesystem::path&);                     \
    template void dshelper_impl<T>::serialize(const plane&, std::uint32_t, std::uint32_t,          \
                                              std::string&) const;                                 \
    template std::uint64_t dshelper_impl<T>::records_bytes(const plane&, std::uint32_t,            \
                                                           std::uint32_t) const;
VORN_DSHELPER_FILE_MEMBERS(unsigned char)
VORN_DSHELPER_FILE_MEMBERS(unsigned short)
#undef VORN_DSHELPER_FILE_MEMBERS

} // namespace vorn::convert::dshelper_PRIV
