// The commit header and the enumerations shared by the model and the protocol.
#pragma once

#include "vorn/node-attr.hh"

#include <cstdint>
#include <iosfwd>
#include <streambuf>
#include <string>
#include <string_view>

namespace vorn {

class timestamp_texts;

// Payload types of commits; stored in 16 bits.
enum class delta_type : std::uint16_t {
    invalid = 0,
    add_edge_ = 1025,
    add_prop_ = 1026,
    chg_prop_ = 1027,
    add_patch_ = 1028,
    del_patch_ = 1029,
    proofread_ = 1030,
    reset_proofread_0_ = 1031,
    reset_proofread_ = 1032,
};

// True for the eight payload types 1025 to 1032.
constexpr bool is_payload_type(delta_type t) noexcept
{
    auto v = static_cast<std::uint16_t>(t);
    return v >= 1025 && v <= 1032;
}

// A user's rights in a repository; lower is more.
enum class tier : std::uint32_t {
    root = 0,
    admin = 1,
    annotator = 2,
    proofreader = 3,
    restricted = 4,
    locked = 10,
    nobody = 99,
};

// A project's stage.
enum class stage : std::uint32_t {
    initial = 0,
    open = 1,
    guarded = 2,
    closed = 3,
    frozen = 4,
};

// "add_edge_" ... "reset_proofread_"; "invalid" for 0, "invalid2" for any other value.
std::string_view to_string(delta_type t) noexcept;
// The tier's name, or "invalid".
std::string_view to_string(tier t) noexcept;
// The stage's name, or "invalid".
std::string_view to_string(stage s) noexcept;

// The header of a commit file; the payload of type `type` follows it in the same stream.
struct commit_info {
    std::uint32_t id{};
    std::string who;
    std::uint64_t time{}; // milliseconds since the epoch (vorn/timestamp.hh)
    node_id nid0{};       // first identifier of the nodes the commit creates
    delta_type type{delta_type::invalid};

    // Reads one header; false when the input ends first. The stream is left on the first byte
    // of the payload. Throws what the record coding throws.
    bool load(std::streambuf& sb);
    // Writes the header; throws std::runtime_error "failed to write" on a short write.
    bool save(std::streambuf& sb) const;

    friend bool operator==(const commit_info&, const commit_info&) = default;

    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        return c(r.id) && c(r.who) && c(r.time) && c(r.nid0) && c(r.type);
    }
};

// One line without end of line: "id: 7; author: alice; time: <long form or ERR>; type: add_edge_"
std::ostream& operator<<(std::ostream& os, const commit_info& ci);
// The same line appended to out.
void append_commit_line(std::string& out, const commit_info& ci);
// The same, for one of many lines in a row: times shares the text of a second between them.
void append_commit_line(std::string& out, const commit_info& ci, timestamp_texts& times);

} // namespace vorn
