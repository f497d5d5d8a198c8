// The catalog parser. Sections are collected line by line; the keys other than the one that
// decides the entry's kind wait in a pending list and are applied when the section ends.
#include "vorn/catalog.hh"

#include "vorn/error.hh"
#include "vorn/utility.hh"

#include <cmath>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace vorn {
namespace {

[[noreturn]] void fail_line(std::size_t line, std::string_view text)
{
    throw_runtime_error("line ", line, text);
}

bool istarts_with(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// The result keeps its dot and points into value: "vol.000.tif" gives ".tif". A value without a
// dot gives an empty view, which matches no known extension.
std::string_view extension(std::string_view value)
{
    auto dot = value.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : value.substr(dot);
}

bool is_cube_extension(std::string_view value)
{
    auto ext = extension(value);
    for (std::string_view known :
         {".nrrd", ".webm", ".hevc", ".tiff", ".tif", ".v3draw", ".v3dpbd"})
        if (iequals(ext, known))
            return true;
    return false;
}

// Where a catalog came from decides what its locations may name.
struct catalog_origin {
    std::string base;   // up to and including the last '/'
    std::string origin; // "scheme://authority/" of a network catalog, else empty
};

catalog_origin make_origin(std::string_view url)
{
    catalog_origin o;
    auto slash = url.rfind('/');
    if (slash != std::string_view::npos)
        o.base = std::string(url.substr(0, slash + 1));
    auto sep = url.find("://");
    if (sep != std::string_view::npos && !istarts_with(url, "file://")) {
        auto end = url.find('/', sep + 3);
        o.origin = end == std::string_view::npos ? std::string(url) + "/"
                                                 : std::string(url.substr(0, end + 1));
    }
    return o;
}

// A network catalog must not send the client to its files, to other hosts or up the server's
// directory tree.
bool location_allowed(const catalog_origin& o, std::string_view value)
{
    if (o.origin.empty())
        return true;
    // Comes before the "://" test because "file:/x" has no "://" and would otherwise be taken for
    // a relative name.
    if (istarts_with(value, "file:"))
        return false;
    if (value.find("://") != std::string_view::npos) {
        if (!istarts_with(value, o.origin))
            return false;
        value.remove_prefix(o.origin.size());
    }
    if (value.find("..") != std::string_view::npos || value.find('\\') != std::string_view::npos)
        return false;
    // "%2e" and "%2E" are percent-encoded dots, which the search for ".." does not see. The bound
    // adds to i because size() - 2 would wrap around for a value shorter than two characters.
    for (std::size_t i = 0; i + 2 < value.size(); ++i)
        if (value[i] == '%' && value[i + 1] == '2' && ascii_lower(value[i + 2]) == 'e')
            return false;
    return true;
}

std::string resolve(const catalog_origin& o, std::size_t line, const std::string& value)
{
    if (!location_allowed(o, value))
        fail_line(line, ": location not allowed: " + value);
    if (value.find("://") != std::string::npos)
        return value;
    return o.base + value;
}

// out is written after all N numbers have been read, so a failed parse leaves its earlier values
// in place.
template <std::size_t N>
bool read_doubles(const std::string& value, std::array<double, N>& out)
{
    std::istringstream in(value);
    std::array<double, N> v;
    for (auto& x : v)
        if (!(in >> x))
            return false;
    out = v;
    return true;
}

// Sizes are read as integers, and a sign or a value above 32 bits is refused rather than
// wrapped around.
bool read_sizes(const std::string& value, std::array<std::uint32_t, 3>& out, bool nonzero)
{
    std::istringstream in(value);
    std::array<std::uint32_t, 3> v;
    // Extraction into an unsigned type accepts a minus sign and negates modulo 2^64, so
    // "-18446744073709551615" would read as 1 and pass the range test. Blanks are skipped first,
    // or peek would see the space between two numbers instead of the sign.
    for (auto& x : v) {
        in >> std::ws;
        if (in.peek() == '-' || in.peek() == '+')
            return false;
        unsigned long long n;
        if (!(in >> n) || n > 0xffffffffu || (nonzero && n == 0))
            return false;
        x = static_cast<std::uint32_t>(n);
    }
    out = v;
    return true;
}

struct pending_key {
    std::size_t line;
    std::string key;
    std::string value;
};

enum class section_kind { none, channel, mesh };

struct section {
    std::size_t line = 0;
    std::string name;
    section_kind kind = section_kind::none;
    std::vector<pending_key> keys;
};

// Keys are applied from the last to the first, so of two "range" lines the upper one is written
// last and wins. Of several bad lines the lowest is the one reported.
void finish_channel(const section& s, cube_info& info)
{
    bool has_size = false, has_cubesize = false;
    for (auto it = s.keys.rbegin(); it != s.keys.rend(); ++it) {
        const auto& [line, key, value] = *it;
        if (key == "size") {
            if (!read_sizes(value, info.sizes, false))
                fail_line(line, ": failed to parse volume size");
            has_size = true;
        } else if (key == "cubesize") {
            // is_pattern was set while the section was being read, so cubesize may stand above or
            // below the pattern line.
            if (!info.is_pattern)
                fail_line(line, ": cubesize not applicable");
            if (!read_sizes(value, info.cube_sizes, true))
                fail_line(line, ": failed to parse cube size");
            has_cubesize = true;
        } else if (key == "direction") {
            if (!read_doubles(value, info.xform.direction))
                fail_line(line, ": failed to parse direction");
        } else if (key == "origin") {
            if (!read_doubles(value, info.xform.origin))
                fail_line(line, ": failed to parse origin");
        } else if (key == "range") {
            if (!read_doubles(value, info.range))
                fail_line(line, ": failed to parse range");
        } else {
            fail_line(line, ": unknown key");
        }
    }
    if (!has_size)
        throw_runtime_error("line: ", s.line, ": size not set");
    if (info.is_pattern && !has_cubesize)
        throw_runtime_error("line: ", s.line, ": cubesize not set");
}

void finish_mesh(const section& s, mesh_info& info)
{
    bool has_color = false;
    for (auto it = s.keys.rbegin(); it != s.keys.rend(); ++it) {
        const auto& [line, key, value] = *it;
        if (key == "color") {
            std::array<double, 4> c;
            if (!read_doubles(value, c))
                fail_line(line, ": failed to parse color");
            for (int i = 0; i < 4; ++i) {
                // Written as a negated range so that a NaN, for which both comparisons are false,
                // is refused too. The scaling below rounds: 0.5 becomes 127.5, which lround turns
                // into 128.
                if (!(c[i] >= 0 && c[i] <= 1))
                    fail_line(line, ": value not in range [0, 1]");
                info.color[i] = static_cast<std::int32_t>(std::lround(c[i] * 255));
            }
            has_color = true;
        } else if (key == "direction") {
            if (!read_doubles(value, info.xform.direction))
                fail_line(line, ": failed to parse direction");
        } else if (key == "origin") {
            if (!read_doubles(value, info.xform.origin))
                fail_line(line, ": failed to parse origin");
        } else {
            fail_line(line, ": unknown key");
        }
    }
    if (!has_color)
        throw_runtime_error("line: ", s.line, ": color not set");
}

// Runs when the next header or the end of input is reached. back() is the section's own entry,
// because parse appends it at the moment it sets kind and starts no other section before this
// call.
void finish(section& s, std::vector<cube_info>& cubes, std::vector<mesh_info>& meshes)
{
    switch (s.kind) {
    case section_kind::none:
        fail_line(s.line, ": incomplete section");
    case section_kind::channel:
        finish_channel(s, cubes.back());
        break;
    case section_kind::mesh:
        finish_mesh(s, meshes.back());
        break;
    }
    s.keys.clear();
}

void parse(std::istream& in, std::vector<cube_info>& cubes, std::vector<mesh_info>& meshes,
           const catalog_origin& origin)
{
    section sec;
    bool open = false;
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            auto close = line.find(']');
            if (close == std::string::npos)
                fail_line(n, ": no closing ']': " + line);
            if (close == 1)
                fail_line(n, ": empty name: " + line);
            // The previous section must be finished before sec is overwritten, since its pending
            // keys live there. Its errors surface here, with the line numbers stored beside the
            // keys.
            if (open)
                finish(sec, cubes, meshes);
            sec = section{n, line.substr(1, close - 1), section_kind::none, {}};
            open = true;
            continue;
        }
        if (!open)
            fail_line(n, ": not in a section");
        auto eq = line.find('=');
        if (eq == std::string::npos)
            fail_line(n, ": missing '=': " + line);
        if (eq == 0)
            fail_line(n, ": empty key: " + line);
        // Nothing trims blanks: "size = 1 1 1" yields the key "size ", which is refused as unknown
        // when the section ends.
        std::string key = line.substr(0, eq);
        for (auto& c : key)
            c = ascii_lower(c);
        std::string value = line.substr(eq + 1);
        if (key == "pattern" || key == "location") {
            if (sec.kind != section_kind::none)
                fail_line(n, ": contradicting key");
            if (!is_cube_extension(value))
                throw_runtime_error("Cannot handle file type: ", value);
            cube_info info;
            info.name = sec.name;
            info.location = resolve(origin, n, value);
            info.is_pattern = key == "pattern";
            cubes.push_back(std::move(info));
            sec.kind = section_kind::channel;
        } else if (key == "mesh") {
            if (sec.kind != section_kind::none)
                fail_line(n, ": contradicting key");
            if (!iequals(extension(value), ".obj"))
                throw_runtime_error("Cannot handle file type: ", value);
            mesh_info info;
            info.name = sec.name;
            info.location = resolve(origin, n, value);
            meshes.push_back(std::move(info));
            sec.kind = section_kind::mesh;
        } else {
            sec.keys.push_back({n, std::move(key), std::move(value)});
        }
    }
    // getline ends the loop on a failure as well as at the end of input. Without this test a
    // stream that broke off would pass for a shorter catalog.
    if (in.bad() || !in.eof())
        throw_runtime_error("error while reading catalog file.");
    if (open)
        finish(sec, cubes, meshes);
}

} // namespace

// Entries are appended to what the vectors already hold. On an exception both are cut back to
// their sizes on entry, which also removes a half-filled entry, since parse pushes one before its
// size or color is known.
void parse_catalog(std::istream& in, std::vector<cube_info>& cubes, std::vector<mesh_info>& meshes,
                   std::string_view url)
{
    auto cubes_before = cubes.size();
    auto meshes_before = meshes.size();
    try {
        parse(in, cubes, meshes, make_origin(url));
    } catch (...) {
        cubes.resize(cubes_before);
        meshes.resize(meshes_before);
        throw;
    }
}

} // namespace vorn
