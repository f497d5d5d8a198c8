// The downsample file: the version, then for each plane its block (counts, and for each channel
// the MIP and the sums) followed by one record per input slice of the plane (mask length, tiles
// per row, mask bytes). A create save writes a new file beside the old one and renames it; an
// update save writes the changed ranges to a synced journal first, so that a crash at any point
// leaves either the old or the new state readable.
#include "convert/dshelper-impl.hh"
#include "vorn/assert.hh"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
    explicit file_fd(int fd) : _fd(fd) {}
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

// Reads n values of the file's type W into dst, narrower in memory; a value beyond N is refused
// (no block of this geometry reaches it).
template <class W, class N>
void read_narrowed(int fd, N* dst, std::size_t n, std::vector<W>& scratch)
{
    scratch.resize(n);
    read_exact(fd, scratch.data(), n * sizeof(W));
    for (std::size_t i = 0; i < n; ++i) {
        if (scratch[i] > std::numeric_limits<N>::max())
            throw std::runtime_error("failed to read downsample");
        dst[i] = static_cast<N>(scratch[i]);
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
    using E = typename V::value_type;
    if (v.empty())
        out.append(n * sizeof(E), '\0'); // a plane never filled: zeros
    else
        v.for_each_band([&](const E* first, std::size_t k) {
            out.append(reinterpret_cast<const char*>(first), k * sizeof(E));
        });
}

// Appends n values of v as W each (the file's width of values kept narrower in memory).
template <class W, class V>
void append_widened(std::string& out, const V& v, std::size_t n)
{
    std::size_t at = out.size();
    out.resize(at + n * sizeof(W), '\0'); // a plane never filled: zeros
    if (!v.empty())
        v.for_each_band([&](const typename V::value_type* first, std::size_t k) {
            for (std::size_t i = 0; i < k; ++i, at += sizeof(W)) {
                const W w = first[i];
                std::memcpy(out.data() + at, &w, sizeof(W));
            }
        });
}

// Reads the values of buffer v from the file, where they have the width they have in memory.
template <class V>
void read_buffer(int fd, const V& v)
{
    v.for_each_band([&](typename V::value_type* first, std::size_t k) {
        read_exact(fd, first, k * sizeof(typename V::value_type));
    });
}

// Reads the values of buffer v from the file, where they are W each, wider than in memory.
template <class W, class V>
void read_buffer(int fd, const V& v, std::vector<W>& scratch)
{
    v.for_each_band([&](typename V::value_type* first, std::size_t k) {
        read_narrowed(fd, first, k, scratch);
    });
}

// FNV-1a 64 of a byte stream, fed piece by piece.
struct fnv1a {
    std::uint64_t h = 14695981039346656037ull;
    void add(const char* p, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            h ^= static_cast<unsigned char>(p[i]);
            h *= 1099511628211ull;
        }
    }
};

// Reads exactly n bytes at off; false at the end of the file.
bool read_at(int fd, void* buf, std::size_t n, std::uint64_t off)
{
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            throw std::runtime_error("failed to read downsample");
        if (r == 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
        off += static_cast<std::uint64_t>(r);
    }
    return true;
}

// The journal streams through a buffer of this size: it may hold every plane of the volume,
// and is never read or written whole.
constexpr std::size_t journal_chunk = 1 << 20;
// Magic and range count before the ranges; checksum and end marker after them.
constexpr std::uint64_t journal_head = sizeof journal_magic + 8,
                        journal_tail = 8 + sizeof journal_end;

// The checksum of the first n bytes of a file.
std::uint64_t checksum(int fd, std::uint64_t n)
{
    std::vector<char> buf(journal_chunk);
    fnv1a h;
    for (std::uint64_t pos = 0; pos < n;) {
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - pos));
        if (!read_at(fd, buf.data(), len, pos))
            throw std::runtime_error("failed to read downsample");
        h.add(buf.data(), len);
        pos += len;
    }
    return h.h;
}

// The number of ranges of a complete journal of size bytes: its magic, its end marker and its
// checksum hold, and every range lies inside it. Empty for a torn or foreign one.
std::optional<std::uint64_t> check_journal(int fd, std::uint64_t size)
{
    char head[journal_head], tail[journal_tail];
    if (size < journal_head + journal_tail || !read_at(fd, head, sizeof head, 0) ||
        !read_at(fd, tail, sizeof tail, size - journal_tail) ||
        std::memcmp(head, journal_magic, sizeof journal_magic) != 0 ||
        std::memcmp(tail + 8, journal_end, sizeof journal_end) != 0)
        return std::nullopt;
    std::uint64_t sum, n;
    std::memcpy(&sum, tail, 8);
    std::memcpy(&n, head + sizeof journal_magic, 8);
    const std::uint64_t end = size - journal_tail;
    if (sum != checksum(fd, end))
        return std::nullopt;
    std::uint64_t pos = journal_head;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t hdr[2];
        if (end - pos < sizeof hdr || !read_at(fd, hdr, sizeof hdr, pos))
            return std::nullopt;
        pos += sizeof hdr;
        if (end - pos < hdr[1])
            return std::nullopt;
        pos += hdr[1];
    }
    return n;
}

// Writes the n ranges of a checked journal in place, piece by piece, then syncs and closes the
// file.
void apply_journal(int jfd, std::uint64_t n, file_fd& target)
{
    std::vector<char> buf(journal_chunk);
    std::uint64_t pos = journal_head;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t hdr[2];
        if (!read_at(jfd, hdr, sizeof hdr, pos))
            throw std::runtime_error("failed to read downsample");
        pos += sizeof hdr;
        for (std::uint64_t done = 0; done < hdr[1];) {
            const auto len =
                static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), hdr[1] - done));
            if (!read_at(jfd, buf.data(), len, pos))
                throw std::runtime_error("failed to read downsample");
            write_at(target.get(), buf.data(), len, hdr[0] + done);
            pos += len;
            done += len;
        }
    }
    target.sync();
    target.close();
}

std::string journal_path(const std::filesystem::path& path)
{
    return path.string() + ".journal";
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
    file_fd j(fd);
    struct stat st {};
    if (::fstat(j.get(), &st) != 0)
        throw std::runtime_error("failed to read downsample");
    if (auto n = check_journal(j.get(), static_cast<std::uint64_t>(st.st_size)); n && *n > 0) {
        file_fd f(path.string(), O_WRONLY);
        apply_journal(j.get(), *n, f);
    }
    j.close();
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
    if (count_bytes() == 1)
        append_widened<std::uint32_t>(out, p.count8, n);
    else if (count_bytes() == 2)
        append_widened<std::uint32_t>(out, p.count16, n);
    else
        append_vector(out, p.count, n);
    for (unsigned c = 0; c < nchannels(); ++c) {
        append_vector(out, p.mip[c], n);
        if (narrow_sums())
            append_widened<std::uint64_t>(out, p.sum32[c], n);
        else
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
            if (p.allocated)
                take_all_bands(p);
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
    std::optional<file_fd> target;
    const std::string jpath = journal_path(path);
    // The journal is written plane by plane as the planes are visited, and read back for its
    // checksum and for the writes in place: no copy of the changed planes is held.
    file_fd jf(jpath, O_RDWR | O_CREAT | O_TRUNC);
    std::uint64_t jpos = 0, nranges = 0;
    auto put = [&](const void* p, std::size_t n) {
        write_at(jf.get(), static_cast<const char*>(p), n, jpos);
        jpos += n;
    };
    auto put_range = [&](std::uint64_t off, const std::string& bytes) {
        const std::uint64_t hdr[2] = {off, bytes.size()};
        put(hdr, sizeof hdr);
        put(bytes.data(), bytes.size());
        ++nranges;
    };
    try {
        std::unique_lock lock(_mutex);
        const std::uint64_t v = version.load();
        const std::uint32_t nplanes = plane_count_locked(), slices = _slices;
        put(journal_magic, sizeof journal_magic);
        put(&nranges, 8); // the count, known once the planes are visited
        std::string buf;
        append(buf, v);
        put_range(0, buf);
        std::uint64_t pos = 8;
        bool layout_ok = true;
        visit_planes(lock, nplanes, [&](std::uint32_t k, plane& p) {
            const std::uint64_t records = records_bytes(p, k, slices);
            // A new plane, or masks that changed length, move what follows: write it all anew.
            if (p.fileoff != pos || records != p.file_records)
                return layout_ok = false;
            if (p.changes != p.saved) {
                buf.clear();
                if (p.allocated)
                    take_all_bands(p);
                serialize(p, k, slices, buf);
                put_range(pos, buf);
                saved.push_back({&p, p.changes});
            }
            pos += block_bytes() + records;
            return true;
        });
        lock.unlock();
        if (!layout_ok) {
            jf.close();
            ::unlink(jpath.c_str());
            return false;
        }
        target.emplace(path.string(), O_WRONLY); // the file must exist
        write_at(jf.get(), reinterpret_cast<const char*>(&nranges), 8, sizeof journal_magic);
        const std::uint64_t sum = checksum(jf.get(), jpos);
        put(&sum, 8);
        put(journal_end, sizeof journal_end);
        jf.sync();
    } catch (...) {
        ::unlink(jpath.c_str());
        throw;
    }
    sync_dir(path);
    apply_journal(jf.get(), nranges, *target);
    jf.close();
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
    // The file's counts and sums of a plane, narrowed as they are read.
    std::vector<std::uint32_t> wide32;
    std::vector<std::uint64_t> wide64;
    visit_planes(lock, nplanes, [&](std::uint32_t k, plane& p) {
        alloc_plane(p);
        take_all_bands(p);
        if (count_bytes() == 1)
            read_buffer(f.get(), p.count8, wide32);
        else if (count_bytes() == 2)
            read_buffer(f.get(), p.count16, wide32);
        else
            read_buffer(f.get(), p.count);
        for (unsigned c = 0; c < nchannels(); ++c) {
            read_buffer(f.get(), p.mip[c]);
            if (narrow_sums())
                read_buffer(f.get(), p.sum32[c], wide64);
            else
                read_buffer(f.get(), p.sum[c]);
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
