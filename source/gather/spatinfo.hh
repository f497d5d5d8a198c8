// The geometry of recent commits, kept by every model so that a new commit can be checked
// against the commits its author has not seen.
//
// A commit's geometry is the list of segments its delta touched, led by their bounding box
// widened by 5.0 on every side. Two commits clash when their boxes overlap and two of their
// segments have end points close together (or when either touched nothing at all).
#pragma once

#include "gather/segment.hh"
#include "vorn/archive.hh"

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

namespace vorn {

// Two positions (decoded coordinates) and the distance between them. Item 0 of a geometry is
// its box: p0 the minima, p1 the maxima, len 0.
struct geometry_item {
    double p0[3];
    double p1[3];
    double len;
};

struct commit_geometry {
    std::uint64_t id{};
    std::vector<geometry_item> items; // empty: the commit touched nothing
};

// How far the box of a commit reaches beyond its segments' end points.
inline constexpr double geometry_margin = 5.0;
// Two segments clash when every distance between their end points is at most their lengths
// plus this.
inline constexpr double clash_distance = 1.0;
// The window is cut back to keep_geometries entries once it holds more than max_geometries.
inline constexpr std::size_t max_geometries = 32000;
inline constexpr std::size_t keep_geometries = 8000;
// The id of a geometry that stands in for a commit whose geometry was never stored.
inline constexpr std::uint64_t placeholder_id = 9999999999999ull;

// Builds the geometry of a set of segments (item 0 the box, then one item per segment).
commit_geometry make_geometry(std::uint64_t id,
                              const std::unordered_set<segment, segment_hash>& segments);

// True when a commit of geometry a clashes with one of geometry b.
bool geometries_clash(const commit_geometry& a, const commit_geometry& b);

// True when the boxes of two non-empty geometries do not overlap.
bool boxes_apart(const commit_geometry& a, const commit_geometry& b);

class spatinfo {
public:
    // Nothing is retained: first_id all ones.
    spatinfo() = default;

    // Turns the segment set into the geometry of commit id and stores it, replacing one stored
    // for the same id before. Trims the window first when it has grown too long. An id below
    // first_id cannot be held and is not stored.
    void put(std::uint64_t id);

    // The geometry of commit id, or null when the window does not hold it.
    const commit_geometry* get(std::uint64_t id) const;

    std::uint64_t first_id = ~std::uint64_t{0};
    std::deque<commit_geometry> window;
    std::shared_ptr<archive> arch;
    std::unordered_set<segment, segment_hash> segments;
};

} // namespace vorn
