// Reads the grouped node list of a reset_proofread_ delta one identifier at a time, so that a
// short list of long runs is never expanded in memory before its nodes are checked.
//
// Groups begin with a code k: below 32, k + 1 differences follow, each added to the running
// base; from 32 to 127 one difference v follows and the group stands for the k - 30 identifiers
// base + v, base + v + 1, ...; codes of 128 and above are malformed.
#pragma once

#include "vorn/node-attr.hh"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn {

class node_run_reader {
public:
    explicit node_run_reader(const std::vector<std::uint32_t>& words) : _w(words) {}

    // The next identifier into id; false at the end or on a malformed list (then bad() is true).
    bool next(node_id& id)
    {
        if (_run_left > 0) {
            --_run_left;
            id = ++_base;
            return true;
        }
        if (_lit_left > 0) {
            --_lit_left;
            id = (_base += _w[_i++]);
            return true;
        }
        if (_i >= _w.size())
            return false;
        const std::uint32_t code = _w[_i++];
        if (code >= 128)
            return fail();
        if (code < 32) {
            if (_w.size() - _i < code + 1u)
                return fail();
            _lit_left = code;
            id = (_base += _w[_i++]);
            return true;
        }
        if (_i >= _w.size())
            return fail();
        _run_left = code - 31;
        id = (_base += _w[_i++]);
        return true;
    }

    bool bad() const noexcept { return _bad; }

private:
    bool fail()
    {
        _bad = true;
        return false;
    }

    const std::vector<std::uint32_t>& _w;
    std::size_t _i = 0;
    std::uint32_t _base = 0;
    std::uint32_t _run_left = 0;
    std::uint32_t _lit_left = 0;
    bool _bad = false;
};

} // namespace vorn
