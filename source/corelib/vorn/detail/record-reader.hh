// The record reader: takes the stream's bytes in blocks (small ones first) and fills a record's
// fields in order.
// A number, a string or a vector may continue in the next block; when the record is complete the
// unused rest of the block is given back to the stream.
#pragma once

#include "vorn/assert.hh"
#include "vorn/detail/fill-ahead.hh"
#include "vorn/detail/record-format.hh"
#include "vorn/error.hh"
#include "vorn/page-hints.hh"
#include "vorn/streambuf.hh"
#include "vorn/varint.hh"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace vorn::record_PRIV {

class reader {
public:
    explicit reader(std::streambuf& sb) : _sb(sb) {}

    // Each returns false when the input ended before the field was complete.
    template <typename T>
    bool operator()(T& field)
    {
        if constexpr (unsigned_field<T>) {
            underlying_t<T> v;
            if (!get_varint(v))
                return false;
            field = static_cast<T>(v);
            return true;
        } else if constexpr (signed_field<T>) {
            std::uint32_t u;
            if (!get_varint(u))
                return false;
            field = static_cast<T>(zigzag_decode(u));
            return true;
        } else if constexpr (std::same_as<T, std::string>) {
            return get_string(field);
        } else if constexpr (is_vector<T>::value) {
            return get_vector(field, [this](auto& e) { return (*this)(e); });
        } else if constexpr (is_array<T>::value) {
            for (auto& e : field)
                if (!(*this)(e))
                    return false;
            return true;
        } else if constexpr (is_differenced<T>::value) {
            return get_differenced(field.elements);
        } else if constexpr (record<T>) {
            return T::record_fields(*this, field);
        } else {
            static_assert(unsupported_field<T>, "field type has no record coding");
        }
    }

    template <typename V>
    bool operator()(differenced_ref<V> field)
    {
        return get_differenced(field.elements);
    }

    // After a complete record: gives the unused bytes of the last block back to the stream.
    void finish()
    {
        std::ptrdiff_t left = _end - _p;
        if (left > 0 &&
            _sb.pubseekoff(-left, std::ios_base::cur, std::ios_base::in) == std::streampos(-1))
            throw std::logic_error("adsf");
        _p = _end;
    }

private:
    class column_reader {
    public:
        explicit column_reader(reader& r) : _r(r) {}

        template <typename T>
        bool operator()(T& field)
        {
            if constexpr (column_field<T>) {
                std::uint32_t u;
                if (!_r.get_varint(u))
                    return false;
                vorn_assert(_col < max_columns);
                std::uint32_t v;
                if (_first)
                    v = signed_field<T> ? static_cast<std::uint32_t>(zigzag_decode(u)) : u;
                else
                    v = _prev[_col] + static_cast<std::uint32_t>(zigzag_decode(u));
                _prev[_col++] = v;
                field = static_cast<T>(static_cast<underlying_t<T>>(v));
                return true;
            } else if constexpr (is_array<T>::value) {
                for (auto& e : field)
                    if (!(*this)(e))
                        return false;
                return true;
            } else if constexpr (record<T>) {
                return T::record_fields(*this, field);
            } else {
                static_assert(unsupported_field<T>, "a differenced element has only 32-bit fields");
            }
        }

        void element_done()
        {
            _first = false;
            _col = 0;
        }

        std::uint32_t* prev() { return _prev.data(); }

    private:
        reader& _r;
        std::array<std::uint32_t, max_columns> _prev{};
        std::size_t _col = 0;
        bool _first = true;
    };

    // An element after the first whose bytes are all in the block: each column is the previous
    // value plus a difference, read without checking for the block's end.
    class whole_columns {
    public:
        whole_columns(const char*& p, std::uint32_t* prev) : _p(p), _prev(prev) {}

        template <typename T>
        bool operator()(T& field)
        {
            if constexpr (column_field<T>) {
                std::uint32_t u;
                const char* next = read_varint_whole(_p, u);
                if (!next) [[unlikely]]
                    throw_runtime_error("record number out of range");
                _p = next;
                vorn_assert(_col < max_columns);
                const std::uint32_t v = _prev[_col] + static_cast<std::uint32_t>(zigzag_decode(u));
                _prev[_col++] = v;
                field = static_cast<T>(static_cast<underlying_t<T>>(v));
            } else if constexpr (is_array<T>::value) {
                for (auto& e : field)
                    (*this)(e);
            } else {
                T::record_fields(*this, field);
            }
            return true;
        }

        template <typename T>
        void element(T& e)
        {
            (*this)(e);
            _col = 0;
        }

    private:
        const char*& _p;
        std::uint32_t* _prev;
        std::size_t _col = 0;
    };

    // The columns of a differenced element: each is at least one byte of input.
    struct column_count {
        std::size_t n = 0;
        template <typename T>
        bool operator()(T& field)
        {
            if constexpr (column_field<T>)
                ++n;
            else if constexpr (is_array<T>::value)
                for (auto& e : field)
                    (*this)(e);
            else
                T::record_fields(*this, field);
            return true;
        }
    };

    // Storage of at least this many bytes is faulted in before it is filled.
    static constexpr std::size_t prefault_bytes = std::size_t{4} << 20;
    // Storage of at least this many bytes is faulted in by a helper thread while it is filled.
    static constexpr std::size_t fill_ahead_bytes = std::size_t{32} << 20;

    // A long differenced vector in input of known length (a memory file) gets its storage at
    // once: for as many elements as both its count and the bytes left can hold, so that a bogus
    // count still demands no more than the input could fill. The storage is faulted in ahead of
    // the decoding (one call per few megabytes instead of a fault per page, and no chain of
    // reallocations each faulting in fresh memory); the longest, where fresh memory costs about
    // as much as the decoding, on a helper thread while the decoding goes on (returned: the
    // elements from v.size() on are written only as it allows). Input of unknown length grows
    // as it arrives.
    template <typename V>
    std::unique_ptr<fill_ahead> reserve_known(V& v, std::uint64_t count)
    {
        using E = typename V::value_type;
        if (count <= v.capacity())
            return nullptr;
        auto* known = dynamic_cast<Streambuf*>(&_sb);
        const std::int64_t after = known ? known->bytes_left() : -1;
        if (after < 0)
            return nullptr;
        column_count columns;
        E probe{};
        columns(probe);
        const std::uint64_t left =
            static_cast<std::uint64_t>(_end - _p) + static_cast<std::uint64_t>(after);
        const auto n =
            static_cast<std::size_t>(std::min(count, left / std::max<std::size_t>(columns.n, 1)));
        if (n <= v.capacity())
            return nullptr;
        const std::size_t had = v.size();
        v.reserve(n);
        const std::size_t bytes = (n - had) * sizeof(E);
        if (bytes >= fill_ahead_bytes)
            if (auto f = fill_ahead::start(v.data() + had, bytes))
                return f;
        if (bytes >= prefault_bytes)
            prepare_fill(v.data() + had, bytes);
        return nullptr;
    }

    // Bytes that hold any element of a differenced vector.
    static constexpr std::ptrdiff_t whole_element_bytes =
        max_columns * varint_max_bytes<std::uint32_t>;

    // The elements after the first are read in runs: as many as the bytes left in the block
    // are sure to hold go through the unchecked path straight into the vector's storage, which
    // grows by the run (with the bytes at hand, not with the count); the first element and those
    // at a block's end are read field by field. Same contents as get_vector.
    template <typename V>
    bool get_differenced(V& v)
    {
        using E = typename V::value_type;
        std::uint64_t count;
        const std::size_t had = v.size();
        if (!get_count(v, count))
            return false;
        std::unique_ptr<fill_ahead> ahead = reserve_known(v, count);
        // Elements below writable may be written: all, unless a helper is still faulting in.
        std::size_t writable = ahead ? had : std::numeric_limits<std::size_t>::max();
        std::size_t granted = 0; // bytes of storage from element had on
        column_reader columns(*this);
        for (std::uint64_t i = 0; i < count;) {
            if (i >= writable) {
                // The next piece of storage; an element across its end waits for the one after.
                granted = ahead->reach(granted);
                writable = had + granted / sizeof(E);
                if (granted == ahead->size()) {
                    ahead.reset();
                    writable = std::numeric_limits<std::size_t>::max();
                }
                continue;
            }
            if (i > 0 && _end - _p >= whole_element_bytes) [[likely]] {
                const auto fit = static_cast<std::uint64_t>((_end - _p) / whole_element_bytes);
                const auto stop = static_cast<std::size_t>(std::min({count, i + fit, writable}));
                if (stop > v.size())
                    v.resize(stop);
                E* out = v.data();
                const char* p = _p; // in a register for the run
                whole_columns whole(p, columns.prev());
                for (auto k = static_cast<std::size_t>(i); k < stop; ++k)
                    whole.element(out[k]);
                _p = p;
                i = stop;
                continue;
            }
            if (i >= v.size())
                v.emplace_back();
            if (!columns(v[static_cast<std::size_t>(i)])) {
                v.resize(static_cast<std::size_t>(i) + 1);
                return false;
            }
            columns.element_done();
            ++i;
        }
        if (count < had)
            v.resize(static_cast<std::size_t>(count));
        return true;
    }

    // Replaces the vector's contents with the decoded elements. Storage grows with the elements
    // actually read, not with the count alone. The elements already there are read into (a
    // snapshot loaded again over the last one keeps the storage of its edges); what is left over
    // is dropped at the end, and an element cut short keeps the values of the fields not read.
    template <typename V, typename Element>
    bool get_vector(V& v, Element&& element)
    {
        std::uint64_t count;
        const std::size_t had = v.size();
        if (!get_count(v, count))
            return false;
        for (std::uint64_t i = 0; i < count; ++i) {
            if (i >= had)
                v.emplace_back();
            if (!element(v[static_cast<std::size_t>(i)])) {
                v.resize(static_cast<std::size_t>(i) + 1);
                return false;
            }
        }
        if (count < had)
            v.resize(static_cast<std::size_t>(count));
        return true;
    }

    // A vector's element count, and its first storage: at most first_reserve_bytes of it.
    template <typename V>
    bool get_count(V& v, std::uint64_t& count)
    {
        if (!get_varint(count))
            return false;
        using E = typename V::value_type;
        v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
            count, std::max<std::size_t>(1, first_reserve_bytes / sizeof(E)))));
        return true;
    }

    bool get_string(std::string& s)
    {
        std::uint64_t len;
        if (!get_varint(len))
            return false;
        s.clear();
        s.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(len, first_reserve_bytes)));
        while (len > 0) {
            if (_p == _end && !refill())
                return false;
            std::size_t k = static_cast<std::size_t>(
                std::min<std::uint64_t>(len, static_cast<std::uint64_t>(_end - _p)));
            s.append(_p, k);
            _p += k;
            len -= k;
        }
        return true;
    }

    template <typename U>
    bool get_varint(U& target)
    {
        // Fast path: the whole number is in the block.
        if (_end - _p >= static_cast<std::ptrdiff_t>(varint_max_bytes<U>)) [[likely]] {
            const char* next = read_varint_whole(_p, target);
            if (!next) [[unlikely]]
                throw_runtime_error("record number out of range");
            _p = next;
            return true;
        }
        varint_state state;
        for (;;) {
            if (_p == _end && !refill())
                return false;
            switch (read_varint(_p, _end, state, target)) {
            case varint_status::done:
                return true;
            case varint_status::more:
                continue;
            case varint_status::too_long:
                throw_runtime_error("record number out of range");
            }
        }
    }

    bool refill()
    {
        if (_last)
            return false;
        const auto want = static_cast<std::streamsize>(_block);
        _block = std::min(_block * 4, read_block);
        std::streamsize n = _sb.sgetn(_buf, want);
        if (n < want)
            _last = true;
        if (n <= 0)
            return false;
        _p = _buf;
        _end = _buf + n;
        return true;
    }

    std::streambuf& _sb;
    const char* _p = nullptr;
    const char* _end = nullptr;
    std::size_t _block = first_read_block; // the size of the next block asked for
    bool _last = false;                    // a short block was read: the input ends with it
    char _buf[read_block];
};

} // namespace vorn::record_PRIV
