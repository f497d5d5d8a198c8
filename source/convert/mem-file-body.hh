// An HTTP message body held in memory files: a request sends a vorn::mem_file straight from its
// blocks, and a response is received block by block into a vorn::mutable_mem_file, so that no
// body is ever copied into a whole-body buffer.
#pragma once

#include "vorn/asio.hh"
#include "vorn/assert.hh"
#include "vorn/mem-file.hh"

#include <algorithm>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace vorn::convert {

struct mem_file_body {
    struct value_type {
        mem_file file;                         // what a request sends
        std::optional<mutable_mem_file> mfile; // what receives a response
    };

    static std::uint64_t size(const value_type& v)
    {
        if (v.file)
            return v.file.size();
        return v.mfile ? v.mfile->size() : 0;
    }

    // Hands out the file one contiguous stretch at a time; the buffers point into the file.
    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& b) : _body(b)
        {
        }

        void init(boost::system::error_code& ec)
        {
            vorn_assert(_body.file);
            _pos = 0;
            ec = {};
        }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec)
        {
            ec = {};
            auto piece = _body.file.map(_pos);
            _pos += piece.size();
            return {{const_buffers_type(piece.data(), piece.size()), _pos < _body.file.size()}};
        }

    private:
        const value_type& _body;
        std::uint64_t _pos = 0;
    };

    // Stores every run of body bytes from the parser into the receiving file's tail.
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& b) : _body(b)
        {
        }

        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec)
        {
            vorn_assert(_body.mfile);
            ec = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec)
        {
            ec = {};
            std::size_t total = 0;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers); ++it) {
                boost::asio::const_buffer b = *it;
                const char* p = static_cast<const char*>(b.data());
                std::size_t left = b.size();
                while (left > 0) {
                    auto tail = _body.mfile->map_tail();
                    std::size_t n = std::min(tail.size(), left);
                    std::memcpy(tail.data(), p, n);
                    _body.mfile->commit(n);
                    p += n;
                    left -= n;
                }
                total += b.size();
            }
            return total;
        }

        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& _body;
    };
};

} // namespace vorn::convert
