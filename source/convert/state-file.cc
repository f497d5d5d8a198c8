#include "convert/state-file.hh"

#include "vorn/cli.hh"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace vorn::convert {

namespace {

[[noreturn]] void fail(const std::string& message)
{
    throw std::runtime_error(message);
}

[[noreturn]] void corrupt(const char* key)
{
    fail(std::string("corrupt state file: ") + key);
}

// A keyword and its value: the value starts after the white space that follows the keyword.
void split_line(std::string_view line, std::string_view& key, std::string_view& value)
{
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
    };
    std::size_t k = 0;
    while (k < line.size() && !is_space(line[k]))
        ++k;
    key = line.substr(0, k);
    while (k < line.size() && is_space(line[k]))
        ++k;
    value = line.substr(k);
}

// Reads decimal digits at p (at least one); false when there are none or they exceed 64 bits.
bool read_number(const char*& p, std::uint64_t& v)
{
    if (*p < '0' || *p > '9')
        return false;
    v = 0;
    while (*p >= '0' && *p <= '9') {
        unsigned d = static_cast<unsigned>(*p++ - '0');
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    return true;
}

bool read_u32(const char*& p, std::uint32_t& v)
{
    std::uint64_t n;
    if (!read_number(p, n) || n > UINT32_MAX)
        return false;
    v = static_cast<std::uint32_t>(n);
    return true;
}

bool read_real(const char*& p, double& v)
{
    char* end;
    v = std::strtod(p, &end);
    if (end == p)
        return false;
    p = end;
    return true;
}

template <class T, class Read>
void read_three(const std::string& value, std::array<T, 3>& out, const char* key, Read read)
{
    const char* p = value.c_str();
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0 && *p++ != ':')
            fail(std::string("failed to parse ") + key);
        if (!read(p, out[i]))
            fail(std::string("failed to parse ") + key);
    }
}

void read_u16(const std::string& value, std::uint16_t& out, const char* key)
{
    const char* p = value.c_str();
    std::uint32_t v;
    if (!read_u32(p, v) || v > 0xffff)
        fail(std::string("failed to parse ") + key);
    out = static_cast<std::uint16_t>(v);
}

// The header keys of both forms; each must appear exactly once.
class header_keys {
public:
    explicit header_keys(std::initializer_list<const char*> keys) : _keys(keys) {}

    void saw(std::string_view key)
    {
        for (std::size_t i = 0; i < _keys.size(); ++i)
            if (key == _keys[i]) {
                if (_seen[i])
                    corrupt(_keys[i]);
                _seen[i] = true;
            }
    }
    void check() const
    {
        for (std::size_t i = 0; i < _keys.size(); ++i)
            if (!_seen[i])
                corrupt(_keys[i]);
    }

private:
    std::vector<const char*> _keys;
    bool _seen[8] = {};
};

void add_once(std::vector<job_id>& list, const job_id& id)
{
    if (std::find(list.begin(), list.end(), id) == list.end())
        list.push_back(id);
}

// The log lines both forms share; false for another keyword.
bool read_log_line(std::string_view key, const std::string& value, state_log& log, bool with_suffix,
                   const std::function<void(const job_id&)>& check_cube)
{
    if (key == "token") {
        log.token = value;
        return true;
    }
    if (key == "downsample-ready") {
        const char* p = value.c_str();
        std::uint64_t n;
        if (!read_number(p, n))
            fail("failed to parse downsample-ready");
        if (*p == '\0' || (with_suffix && std::strcmp(p, ":mip") == 0))
            log.mip_count = n;
        else if (with_suffix && std::strcmp(p, ":avg") == 0)
            log.avg_count = n;
        else
            fail("failed to parse downsample-ready");
        return true;
    }
    if (key == "cube-ready" || key == "cube-needed") {
        job_id id;
        if (!parse_job_name(value, id))
            fail("failed to parse cube");
        if (check_cube)
            check_cube(id);
        add_once(key == "cube-ready" ? log.ready : log.needed, id);
        return true;
    }
    return false;
}

// The geometry lines both forms share; false for another keyword. The plug-in form gives its
// downsampling factors as reals.
template <class Factor>
bool read_geometry_line(std::string_view key, const std::string& value,
                        std::array<std::uint32_t, 3>& sizes, std::uint16_t& spp, std::uint16_t& bps,
                        std::array<std::uint32_t, 3>& cube, std::array<double, 3>& res,
                        std::array<Factor, 3>& factors)
{
    if (key == "sizes")
        read_three(value, sizes, "sizes", read_u32);
    else if (key == "cubesizes")
        read_three(value, cube, "cubesizes", read_u32);
    else if (key == "downsample")
        read_three(value, factors, "downsample", [](const char*& p, Factor& v) {
            if constexpr (std::is_same_v<Factor, double>)
                return read_real(p, v);
            else
                return read_u32(p, v);
        });
    else if (key == "spp")
        read_u16(value, spp, "spp");
    else if (key == "bps")
        read_u16(value, bps, "bps");
    else if (key == "resolution")
        read_three(value, res, "resolution", read_real);
    else
        return false;
    return true;
}

// A geometry without a zero in it: the readers divide by these values.
template <class Factor>
void check_geometry(const std::array<std::uint32_t, 3>& sizes, std::uint16_t spp, std::uint16_t bps,
                    const std::array<std::uint32_t, 3>& cube, const std::array<Factor, 3>& factors)
{
    for (std::size_t i = 0; i < 3; ++i) {
        if (sizes[i] == 0)
            corrupt("sizes");
        if (cube[i] == 0)
            corrupt("cubesizes");
        if (!(factors[i] > 0))
            corrupt("downsample");
    }
    if (spp == 0)
        corrupt("spp");
    if (bps == 0)
        corrupt("bps");
}

template <class T>
void join3(std::ostream& out, const char* key, const std::array<T, 3>& v)
{
    out << key << ' ' << v[0] << ':' << v[1] << ':' << v[2] << '\n';
}

} // namespace

std::array<std::uint32_t, 3> tiff_state::ds_sizes() const
{
    std::array<std::uint32_t, 3> r{};
    for (std::size_t i = 0; i < 3; ++i)
        r[i] = factors[i] ? static_cast<std::uint32_t>((std::uint64_t{sizes[i]} + factors[i] - 1) /
                                                       factors[i])
                          : 0;
    return r;
}

void read_tiff_state(std::FILE* file, tiff_state& st, std::ostream& err)
{
    header_keys keys{"sizes", "spp", "bps", "cubesizes", "resolution", "downsample"};
    bool header_checked = false;
    // The header must be whole and sound before the first cube line is placed on its grid.
    auto check_header = [&] {
        if (header_checked)
            return;
        keys.check();
        check_geometry(st.sizes, st.spp, st.bps, st.cube_size, st.factors);
        header_checked = true;
    };
    auto check_cube = [&](const job_id& id) {
        check_header();
        const std::uint32_t pos[] = {id.x, id.y, id.z};
        bool ok = id.channel == 0;
        for (std::size_t i = 0; i < 3; ++i)
            ok = ok && pos[i] < st.sizes[i] && pos[i] % st.cube_size[i] == 0;
        if (!ok) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%u %u %d\n", id.x, id.y, static_cast<int>(id.z));
            err << buf << std::flush;
            fail("cube off the grid: " + job_name(id));
        }
    };
    char buf[512];
    for (;;) {
        if (!std::fgets(buf, sizeof buf, file))
            break;
        std::size_t n = std::strlen(buf);
        if (n == 0 || buf[n - 1] != '\n')
            fail("failed to read a valid line");
        std::string_view line(buf, n - 1);
        std::string_view key, v;
        split_line(line, key, v);
        std::string value(v);
        keys.saw(key);
        if (read_geometry_line(key, value, st.sizes, st.spp, st.bps, st.cube_size, st.resolution,
                               st.factors))
            continue;
        if (key == "file") {
            const char* p = value.c_str();
            slice_record rec;
            if (!read_u32(p, rec.page) || *p != ':')
                fail("failed to parse filename");
            rec.name = p + 1;
            st.slices.push_back(std::move(rec));
        } else if (key == "plugin") {
            st.plugin = value;
            err << "  USING PLUGIN\n";
            return;
        } else if (!read_log_line(key, value, st.log, true, check_cube)) {
            fail("unknown line");
        }
    }
    if (std::ferror(file))
        fail("failed to read line");
    check_header();
    if (st.slices.size() != st.sizes[2])
        corrupt("file");
}

void read_plugin_state(std::istream& in, plugin_state& st)
{
    header_keys keys{"plugin", "sizes", "spp", "bps", "cubesizes", "resolution", "downsample"};
    std::string text;
    while (std::getline(in, text)) {
        std::string_view key, v;
        split_line(text, key, v);
        std::string value(v);
        keys.saw(key);
        if (read_geometry_line(key, value, st.sizes, st.spp, st.bps, st.cube_size, st.resolution,
                               st.factors))
            continue;
        if (key == "plugin") {
            st.plugin = value;
        } else if (key == "file") {
            st.args.push_back(value);
        } else if (!read_log_line(key, value, st.log, false, {})) {
            fail("unknown line");
        }
    }
    if (in.bad() || !in.eof())
        fail("failed to read line");
    keys.check();
    check_geometry(st.sizes, st.spp, st.bps, st.cube_size, st.factors);
    if (st.args.empty())
        corrupt("file");
}

std::string tiff_state_header(const tiff_state& st)
{
    std::ostringstream out;
    join3(out, "sizes", st.sizes);
    out << "spp " << st.spp << "\nbps " << st.bps << '\n';
    join3(out, "cubesizes", st.cube_size);
    join3(out, "resolution", st.resolution);
    join3(out, "downsample", st.factors);
    for (const auto& s : st.slices)
        out << "file " << s.page << ':' << s.name << '\n';
    return out.str();
}

std::string plugin_state_header(const plugin_state& st)
{
    std::ostringstream out;
    out << "plugin " << st.plugin << '\n';
    join3(out, "sizes", st.sizes);
    out << "spp " << st.spp << "\nbps " << st.bps << '\n';
    join3(out, "cubesizes", st.cube_size);
    join3(out, "resolution", st.resolution);
    join3(out, "downsample", st.factors);
    for (const auto& a : st.args)
        out << "file " << a << '\n';
    return out.str();
}

void write_state_file(const std::filesystem::path& workdir, const std::string& text)
{
    auto path = workdir / "state";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("failed to open state file");
    // An older file keeps its mode through O_TRUNC; the token it will hold is a secret.
    bool ok = ::fchmod(fd, 0600) == 0;
    const char* p = text.data();
    std::size_t left = text.size();
    while (ok && left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 || !ok)
        fail("failed to save state file");
}

state_file::state_file(const std::filesystem::path& workdir)
{
    int fd = ::open((workdir / "state").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fail("failed to open log file");
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK)
            throw reported_error("failed to lock log file");
        fail("failed to lock log file");
    }
    _file = ::fdopen(fd, "r+b");
    if (!_file) {
        ::close(fd);
        fail("failed to open log file");
    }
}

state_file::~state_file()
{
    // Closing the stream ends the lock.
    std::fclose(_file);
}

void state_file::at_end()
{
    off_t here = ::ftello(_file);
    if (here < 0)
        fail("failed to get pos");
    if (::fseeko(_file, 0, SEEK_END) != 0)
        fail("failed to seek");
    if (::ftello(_file) != here)
        fail("state file changed while it was read");
}

void state_file::append(const std::string& line, bool sync)
{
    if (std::fwrite(line.data(), 1, line.size(), _file) != line.size())
        fail("failed to write log");
    if (std::fflush(_file) != 0)
        fail("failed to flush");
    if (sync && ::fsync(::fileno(_file)) != 0)
        fail("failed to sync");
}

} // namespace vorn::convert
