/*
 * Parses mesh text line by line into vertex and index arrays, and packs normals into 32-bit words.
 * read_mesh takes the keyword off a line and hands the rest to a fields cursor, which consumes it
 * from left to right. Normals are gathered in a list of their own and joined to the vertices after
 * the last line. Until then a vertex's normal word is a marker: 0 for usable, 1 for a NaN
 * coordinate.
 */
#include "show/mesh-file.hh"

#include "vorn/node-attr.hh"
#include "vorn/print.hh"

#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace vorn::show {

namespace {

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The fields of one line after its keyword; p points into a NUL-terminated line.
struct fields {
    const char* p;

    // Skips white space; false when the line ends there.
    bool next()
    {
        while (*p && is_space(*p))
            ++p;
        return *p != 0;
    }
    double real()
    {
        if (!next())
            throw std::runtime_error("Wrong number of coords: ");
        char* end = nullptr;
        // strtod sets errno on a range error but never clears it, so a stale error would fail a
        // good number.
        errno = 0;
        double v = std::strtod(p, &end);
        if (errno != 0)
            throw std::runtime_error("failed to parse double");
        if (end == p)
            throw std::runtime_error("Not a number: ");
        p = end;
        return v;
    }
    // A face's vertex reference: the digits up to the first other character; the texture and
    // normal references after a slash are passed over.
    unsigned long index()
    {
        if (!next())
            throw std::runtime_error("Wrong number of coords: ");
        // strtoul would take a sign ("-1" as a huge value): only digits are an index.
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            throw std::runtime_error("Not a number: ");
        char* end = nullptr;
        errno = 0;
        unsigned long v = std::strtoul(p, &end, 10);
        if (errno != 0)
            throw std::runtime_error("failed to parse uint");
        p = end;
        // For "12/5/3 8" the result is 12 and the cursor stops at the blank before 8.
        while (*p && !is_space(*p))
            ++p;
        return v;
    }
    bool at_end() const { return *p == 0; }
    bool only_space() { return !next(); }
};

} // namespace

std::uint32_t pack_normal(double x, double y, double z) noexcept
{
    const double len = std::sqrt(x * x + y * y + z * z);
    auto field = [&](double c) -> std::uint32_t {
        double u = c / len;
        if (std::isnan(u))
            u = 0;
        // A component of -1 gives -511, which the mask stores as 513 (0x201). A zero-length vector
        // divides 0 by 0; the NaN test above catches that, as lround has no defined result for
        // NaN.
        long v = std::lround(u * 511);
        return static_cast<std::uint32_t>(v) & 0x3FF;
    };
    return field(x) << 20 | field(y) << 10 | field(z);
}

MeshData read_mesh(const std::filesystem::path& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("Failed to open");
    MeshData out;
    std::vector<std::array<double, 3>> normals;
    std::string line;
    for (;;) {
        // A last line without a newline is still delivered; the call after it fails with eof set,
        // so a failure without eof is a read error.
        if (!std::getline(in, line)) {
            if (in.eof())
                break;
            throw std::runtime_error("Failed to read line");
        }
        if (line.empty() || line[0] == '#')
            continue;
        std::size_t k = 0;
        while (k < line.size() && !is_space(line[k]))
            ++k;
        const std::string key = line.substr(0, k);
        fields f{line.c_str() + k};
        if (key == "v" || key == "vn") {
            // Braced initialisers are evaluated left to right, so x, y and z come in file order;
            // function arguments would not promise that.
            std::array<double, 3> c{f.real(), f.real(), f.real()};
            if (!f.at_end())
                throw std::runtime_error("Wrong number of coords: ");
            if (key == "vn") {
                normals.push_back(c);
                continue;
            }
            MeshVertex v{};
            for (int i = 0; i < 3; i++)
                v.pos[i] = node_attr::double_to_ipos(c[i]);
            // A NaN vertex still takes its place in the list, because faces count vertices by
            // position.
            v.normal = std::isnan(c[0]) || std::isnan(c[1]) || std::isnan(c[2]) ? 1 : 0;
            out.vertices.push_back(v);
        } else if (key == "f") {
            std::array<unsigned long, 3> ix{f.index(), f.index(), f.index()};
            if (!f.only_space())
                throw std::runtime_error("Wrong number of coords: ");
            bool skip = false;
            // The loop does not stop at a NaN vertex, so a bad index beside one still fails the
            // load.
            for (unsigned long i : ix) {
                if (i == 0 || i > out.vertices.size())
                    throw std::runtime_error("Bad face index: ");
                if (out.vertices[i - 1].normal == 1)
                    skip = true;
            }
            if (skip)
                continue;
            for (unsigned long i : ix)
                out.indices.push_back(static_cast<std::uint32_t>(i - 1));
        } else if (key == "g" || key == "o" || key == "s" || key == "mtllib" || key == "usemtl") {
            continue;
        } else {
            throw std::runtime_error("Unknown line: ");
        }
    }
    print("nv: ", out.vertices.size(), "; ni: ", out.indices.size());
    if (!out.indices.empty()) {
        // This keeps normals[i] below in range. Without triangles no normals are required and the
        // markers stay in the vertices.
        if (normals.size() < out.vertices.size())
            throw std::runtime_error("Too few normals: ");
        for (std::size_t i = 0; i < out.vertices.size(); i++)
            if (out.vertices[i].normal == 0)
                out.vertices[i].normal = pack_normal(normals[i][0], normals[i][1], normals[i][2]);
    }
    return out;
}

} // namespace vorn::show
