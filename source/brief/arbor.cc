/*
 * Reads SWC files into one node array, swapping the ids a file uses for array indices on the way,
 * and offers length and text helpers. load_swc appends and id_index outlives the call, so several
 * files can share one ArborData while their ids do not clash. cable_length relies on the parent
 * indices that load_swc has put in place.
 */
#include "brief/arbor.hh"

#include "vorn/cli.hh"
#include "vorn/streambuf.hh"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <istream>
#include <memory>
#include <sstream>
#include <system_error>

namespace vorn::brief {

std::string quoted(const std::string& path)
{
    std::ostringstream s;
    s << std::filesystem::path(path);
    return s.str();
}

void load_swc(ArborData& arbor, const std::string& path)
{
    std::unique_ptr<Streambuf> file;
    try {
        file = make_streambuf(path.c_str());
    } catch (const std::system_error&) {
        throw reported_error("cannot open file: " + quoted(path));
    }
    std::unique_ptr<Streambuf> gz;
    if (std::filesystem::path(path).extension() == ".gz")
        gz = make_filter_streambuf(*file, "gzip");
    std::istream in(gz ? gz.get() : file.get());
    swc_input reader(in);
    std::size_t first = arbor.nodes.size();
    while (reader.read()) {
        if (reader._tag != swc_input::tag_node)
            continue;
        swc_node n = reader._node;
        std::size_t idx = arbor.nodes.size();
        // idx is the place the node takes at the push below. An id repeated from an earlier file
        // fails here too.
        if (!arbor.id_index.emplace(n.id, idx).second)
            throw reported_error("dup node");
        if (n.par_id != -1) {
            auto it = arbor.id_index.find(n.par_id);
            if (it == arbor.id_index.end())
                throw reported_error("invalid parent id");
            n.par_id = static_cast<std::int64_t>(it->second);
        }
        arbor.nodes.push_back(n);
    }
    if (reader._buf_st != swc_input::_buf_eof)
        throw reported_error("Failed to read swc file.");
    try {
        // The filter reads from file, so it is closed first.
        if (gz)
            gz->close();
        file->close();
    } catch (const std::exception&) {
        throw reported_error("Failed to read swc file.");
    }
    // Measured against the count before this file, as arbor may already hold others.
    if (arbor.nodes.size() == first)
        throw reported_error("empty SWC file: " + quoted(path));
}

std::string fixed_text(double v, int digits)
{
    if (std::isnan(v))
        return std::signbit(v) ? "-nan" : "nan";
    char buf[400];
    // The largest double has 309 digits before the point, so with sign and point 400 characters
    // leave room for 89 decimals.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
    return std::string(buf, r.ptr);
}

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b)
{
    double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double cable_length(const ArborData& arbor)
{
    double sum = 0;
    for (const swc_node& n : arbor.nodes)
        if (n.par_id != -1)
            sum += distance(n.pos, arbor.nodes[static_cast<std::size_t>(n.par_id)].pos);
    return sum;
}

} // namespace vorn::brief
