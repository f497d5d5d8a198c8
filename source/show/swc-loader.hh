// Reading SWC files into the node map: shown files, and compared files that mark every node and
// link as added, deleted, equal or changed.
#pragma once

#include "show/graph.hh"

#include <array>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>

namespace vorn::show {

// The bounding box of every node line read.
struct BoundingBox {
    std::array<double, 3> min{std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::infinity()};
    std::array<double, 3> max{-std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
    void grow(const std::array<double, 3>& p) noexcept;
};

// A file whose name ends in ".gz" is read through gzip. Every failure is thrown:
// std::runtime_error "Failed to read swc file." (a line the reader rejects, a read error, a file
// that cannot be opened), "dup node", "dup link", and std::out_of_range for an extension line
// naming a node the map lacks ("unordered_map::at").
class SwcLoader {
public:
    // shown: the state that read_swc gives new nodes and links (Eq when nothing is compared).
    // With `gather`, read_swc also adds every link it makes and every new root to it, for the
    // loop pass.
    SwcLoader(NodeMap& nodes, BoundingBox& box, DiffState shown = DiffState::Add,
              LoopLinks* gather = nullptr)
        : _nodes(nodes), _box(box), _shown(shown), _gather(gather)
    {
    }
    void read_swc(const std::filesystem::path& path);
    void read_swc0(const std::filesystem::path& path);

private:
    // Links the nodes at positions a and b with the shown state.
    void link(std::uint32_t a, std::uint32_t b);
    template <class Handler>
    void read_file(const std::filesystem::path& path, Handler&& handler);
    NodeMap& _nodes;
    BoundingBox& _box;
    DiffState _shown;
    LoopLinks* _gather;
};

// A failure while reading one file: what() is the failure's own text, file names the file.
class file_error : public std::runtime_error {
public:
    file_error(std::string file, const char* msg) : std::runtime_error(msg), file(std::move(file))
    {
    }
    std::string file;
};

// What a load gives besides the node map.
struct LoadResult {
    std::uint32_t loops = 0;
    std::array<double, 3> center{};
    std::array<double, 2> extent{1, 1e-4}; // longest side (at least 1) and a ten-thousandth of it
};

// Reads the shown files, then the compared ones, classifies every node and link, and runs the
// loop pass. Without compared files everything is equal. A file's failure is thrown as
// file_error.
LoadResult load_swc(NodeMap& nodes, const std::vector<std::filesystem::path>& swc_files,
                    const std::vector<std::filesystem::path>& diff_files);

// Centre and extent of a box; an empty box (no nodes) gives centre 0 and extent 1.
void set_view_box(const BoundingBox& box, LoadResult& r) noexcept;

} // namespace vorn::show
