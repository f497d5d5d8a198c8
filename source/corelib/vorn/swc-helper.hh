// SWC files with the system's extension lines (see docs/formats/swc.md).
//
// A node line is "id type x y z radius parent", fields separated by one white-space character,
// parent -1 for a root. Comment lines begin with "#"; the system's own comment lines begin with
// "#Vorn!" and carry what plain SWC cannot: a node's whole misc word, node properties and extra
// links that close loops. Readers that skip comments still read these files.
#pragma once

#include "vorn/key-index.hh"
#include "vorn/node-attr.hh"

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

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

// The ids of an SWC input's node lines, numbered from 0 in the order of their lines. Files
// mostly number their nodes 1, 2, 3 and so on in line order: while they do, the ids are one run,
// held as its first id and length, whose numbers are the ids' offsets in it; from the first id
// that does not continue the run on, the ids go to a hash table, numbered after the run. The id -1
// is never one of them.
class swc_ids {
public:
    static constexpr std::uint32_t none = key_index::none;

    // The id's number; a new id gets the next one. The id must not be -1.
    std::uint32_t insert(std::int64_t id)
    {
        const std::uint64_t offset = static_cast<std::uint64_t>(id) - _run_first;
        if (offset < _run)
            return static_cast<std::uint32_t>(offset);
        if (_others.size() == 0 && (_run == 0 || offset == _run) && _run < none - 1) {
            if (_run == 0)
                _run_first = static_cast<std::uint64_t>(id);
            return _run++;
        }
        if (_others.size() == 0)
            _others.reserve(_expected > _run ? _expected - _run : 0);
        return _run + _others.insert(static_cast<std::uint64_t>(id));
    }
    // The id's number, or none.
    std::uint32_t find(std::int64_t id) const
    {
        const std::uint64_t offset = static_cast<std::uint64_t>(id) - _run_first;
        if (offset < _run)
            return static_cast<std::uint32_t>(offset);
        if (id == -1 || _others.size() == 0)
            return none;
        const std::uint32_t k = _others.find(static_cast<std::uint64_t>(id));
        return k == none ? none : _run + k;
    }
    bool contains(std::int64_t id) const { return find(id) != none; }
    std::uint32_t size() const { return _run + _others.size(); }
    // About how many ids are to come: the table is made for them when the run ends.
    void reserve(std::size_t expected) { _expected = expected; }

private:
    std::uint64_t _run_first = 0;
    std::uint32_t _run = 0;
    std::size_t _expected = 0;
    key_index _others;
};

// Reads SWC line by line. After each successful read, _tag tells the kind of record and the
// members hold its content; read returns false at the end of the input and on the first
// malformed line (then _buf_st is not _buf_eof, and the debug trace names the line and column).
// The stream is read in blocks, as far as its buffer holds or a line needs, so it is further on
// than the lines handed out; a failure of the stream is met where reading line by line meets it.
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
    // The ids of the node lines read so far, numbered from 0 in the order of their lines.
    swc_ids _ids;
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
    // The next line, without its "\n", as a view into _in that holds until the input is read
    // again; the line stays in _in until take_line. False at the end of the input and when the
    // stream fails (its state tells which).
    bool peek_line(std::string_view& line);
    void take_line(std::string_view line);
    // Appends the bytes the stream's buffer holds (at least one, at most a block) to _in.
    bool fill();
    // The bytes taken from the stream and not handed out yet: [_in_at, _in.size()).
    std::string _in;
    std::size_t _in_at = 0;
};

} // namespace vorn
