// The record writer: walks a record's fields and appends their bytes to a buffer that goes to
// the stream in pieces.
#pragma once

#include "vorn/assert.hh"
#include "vorn/detail/record-format.hh"
#include "vorn/error.hh"
#include "vorn/varint.hh"

#include <array>
#include <cstring>
#include <streambuf>
#include <string>

namespace vorn::record_PRIV {

// Codes fields into _buf and passes the buffer to the streambuf whenever the next item might not
// fit. The call operator picks a coding from the field's type at compile time and recurses through
// vectors, arrays and nested records until it reaches integers and strings. Differenced vectors go
// through column_writer, which appends to the same buffer. The destructor writes nothing, so
// finish() must follow the last field.
class writer {
public:
    explicit writer(std::streambuf& sb) : _sb(sb) {}

    template <typename F>
    bool operator()(const F& field)
    {
        using T = std::remove_cv_t<F>;
        if constexpr (unsigned_field<T>) {
            put_varint(static_cast<underlying_t<T>>(field));
        } else if constexpr (signed_field<T>) {
            put_varint(zigzag_encode(static_cast<std::int32_t>(field)));
        } else if constexpr (std::same_as<T, std::string>) {
            put_varint(static_cast<std::uint64_t>(field.size()));
            put_bytes(field.data(), field.size());
        } else if constexpr (is_vector<T>::value) {
            put_varint(static_cast<std::uint64_t>(field.size()));
            for (const auto& e : field)
                (*this)(e);
        } else if constexpr (is_array<T>::value) {
            // No count is written, unlike for a vector, so the length has to be known from the
            // type.
            for (const auto& e : field)
                (*this)(e);
        } else if constexpr (is_differenced<T>::value) {
            put_differenced(field.elements);
        } else if constexpr (record<T>) {
            T::record_fields(*this, field);
        } else {
            static_assert(unsupported_field<T>, "field type has no record coding");
        }
        return true;
    }

    // Hands the rest of the buffer to the stream.
    void finish() { flush(); }

private:
    // Writes the columns of one element of a differenced vector.
    class column_writer {
    public:
        explicit column_writer(writer& w) : _w(w) {}

        template <typename F>
        bool operator()(const F& field)
        {
            using T = std::remove_cv_t<F>;
            if constexpr (column_field<T>) {
                // Unsigned, so that the subtraction below wraps instead of overflowing: a column
                // going from 5 to 3 gives 0xFFFFFFFE, which is -2 as signed and 3 after zigzag.
                std::uint32_t v = static_cast<std::uint32_t>(static_cast<underlying_t<T>>(field));
                vorn_assert(_col < max_columns);
                if (_first)
                    _w.put_varint(signed_field<T> ? zigzag_encode(static_cast<std::int32_t>(v))
                                                  : v);
                else
                    _w.put_varint(zigzag_encode(static_cast<std::int32_t>(v - _prev[_col])));
                _prev[_col++] = v;
            } else if constexpr (is_array<T>::value) {
                // Each entry takes its own column and is differenced against the same entry of the
                // previous element.
                for (const auto& e : field)
                    (*this)(e);
            } else if constexpr (record<T>) {
                T::record_fields(*this, field);
            } else {
                static_assert(unsupported_field<T>, "a differenced element has only 32-bit fields");
            }
            return true;
        }

        void element_done()
        {
            _first = false;
            // Restarting at column 0 lines the next element's fields up with _prev.
            _col = 0;
        }

    private:
        writer& _w;
        std::array<std::uint32_t, max_columns> _prev{};
        std::size_t _col = 0;
        bool _first = true;
    };

    template <typename V>
    void put_differenced(const V& elements)
    {
        put_varint(static_cast<std::uint64_t>(elements.size()));
        // Made anew for each vector, so the first element is written whole and no difference
        // reaches across vectors.
        column_writer columns(*this);
        for (const auto& e : elements) {
            columns(e);
            columns.element_done();
        }
    }

    template <typename U>
    void put_varint(U value)
    {
        // Reserves the longest coding of U, because write_varint is given no end of buffer to stop
        // at.
        if (sizeof _buf - _n < varint_max_bytes<U>)
            flush();
        _n = static_cast<std::size_t>(write_varint(value, _buf + _n) - _buf);
    }

    void put_bytes(const char* p, std::size_t n)
    {
        if (n >= sizeof _buf) {
            // Staged bytes must go out first to keep the stream in order.
            flush();
            write(p, n);
            return;
        }
        // Here n is less than the whole buffer, so it fits after a flush.
        if (sizeof _buf - _n < n)
            flush();
        std::memcpy(_buf + _n, p, n);
        _n += n;
    }

    void flush()
    {
        if (_n > 0) {
            write(_buf, _n);
            _n = 0;
        }
    }

    void write(const char* p, std::size_t n)
    {
        std::streamsize done = _sb.sputn(p, static_cast<std::streamsize>(n));
        // A short count throws, though part of the bytes may already be in the stream.
        if (done != static_cast<std::streamsize>(n))
            throw_runtime_error("failed to write");
    }

    std::streambuf& _sb;
    std::size_t _n = 0;
    char _buf[write_buffer] = {}; // zeroed: keeps g++ from warning about a flush it cannot rule out
};

} // namespace vorn::record_PRIV
