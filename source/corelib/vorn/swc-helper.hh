// SWC files with the system's extension lines (see docs/formats/swc.md).
//
// A node line is "id type x y z radius parent", fields separated by one white-space character,
// parent -1 for a root. Comment lines begin with "#"; the system's own comment lines begin with
// "#Vorn!" and carry what plain SWC cannot: a node's whole misc word, node properties and extra
// links that close loops. Readers that skip comments still read these files.
#pragma once

#include "vorn/node-attr.hh"

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vorn {

// One node line.
struct swc_node {
    std::int64_t id = 0;
    std::int32_t type = 0;
    std::array<double, 3> pos{};
    double radius = 0;
    std::int64_t par_id = -1; // -1: no parent
};

// Writes SWC to a stream. Every call throws std::ios_base::failure (std::io_errc::stream) when
// the stream is in a failed or bad state afterwards.
class swc_output {
public:
    explicit swc_output(std::ostream& out) : _out(out) {}

    // The file's header comment.
    void header();
    // Writes the text as it is (it must bring its own "#" and line end).
    void comment(const char* text);
    // A node line from a node's attribute (parent 0: a root), followed by "#Vorn!-1=" and the
    // misc word when the word has any of bits 16-31 set. The id must not be 0.
    void node(node_id id, node_id parent, node_attr attr);
    // A node line as it stands; the id must not be -1.
    void node(const swc_node& n);
    // A node property: "#Vorn!<id>@<key>=<value>".
    void annot(node_id id, const char* key, const char* value);
    // A node property given as "key" or "key=value" text; the id must not be -1.
    void annot(long long id, const char* text);
    // A node's whole misc word: "#Vorn!<id>=" and eight upper-case hexadecimal digits.
    void misc_attr(long long id, vorn::misc_attr m);
    // An extra link between two nodes written earlier: "#Vorn!<id>/<id2>".
    void loop(node_id id, node_id id2);
    void loop(long long id, long long id2);

    // Formats a node line (line end included) into buf; returns its length. Throws
    // std::system_error (value_too_large) "failed to format line" when it does not fit.
    static std::size_t format_line(char (&buf)[128], const swc_node& n);

private:
    void check(const char* what);
    // Writes the bytes to the stream's buffer; a short write sets badbit.
    void put(const char* data, std::size_t n);
    std::ostream& _out;
};

// Reads SWC line by line. After each successful read, _tag tells the kind of record and the
// members hold its content; read returns false at the end of the input and on the first
// malformed line (then _buf_st is not _buf_eof, and the debug trace names the line and column).
class swc_input {
public:
    enum tag : int {
        tag_none = 0,
        tag_comment = 1,
        tag_node = 2,
        tag_misc = 3,
        tag_annot = 4,
        tag_loop = 5
    };
    enum buf_state : int { _buf_empty = 0, _buf_line = 1, _buf_err = 2, _buf_eof = 3 };

    explicit swc_input(std::istream& in) : stream(in) {}

    bool read();

    // Exactly eight hexadecimal digits of either case; out is left alone on failure.
    static bool parse_hex8(const char* p, std::uint32_t& out);

    // The key (with its leading "." if any) and the value of an annotation.
    std::string_view key() const { return std::string_view(_line).substr(_key_pos, _key_len); }
    std::string_view value() const { return std::string_view(_line).substr(_val_pos); }

    std::istream& stream;
    int _tag = tag_none;
    int _buf_st = _buf_empty;
    // The current line; a comment comes with "\n" appended and without a trailing "\r".
    std::string _line;
    std::int64_t _last_id = -1;
    std::unordered_set<std::int64_t> _ids;
    std::uint32_t _misc = 0;
    std::size_t _key_pos = 0, _key_len = 0, _val_pos = 0;
    // The current node; for an extension line, id is its target node and, for a loop, par_id the
    // other node.
    swc_node _node;
    std::uint64_t _line_no = 0;

private:
    bool fail(std::size_t column, int code);
    bool read_node();
    bool read_extension();
    std::string _next; // a line read ahead after a node line
};

} // namespace vorn
