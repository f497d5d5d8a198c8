#include "convert/mem-str.hh"

#include "vorn/assert.hh"

#include <stdexcept>

namespace vorn::convert {

namespace {

std::unique_ptr<Streambuf> reader_of(mem_file file)
{
    // clang-format off
    vorn_assert(file);
    // clang-format on
    return make_streambuf(std::move(file));
}

} // namespace

mem_file_in::mem_file_in(mem_file file) : std::istream(nullptr), _buf(reader_of(std::move(file)))
{
    rdbuf(_buf.get());
}

mem_file_out::mem_file_out() : std::ostream(nullptr)
{
    rdbuf(&_buf);
}

mem_file mem_file_out::take(const char* message)
{
    flush();
    if (!*this)
        throw std::runtime_error(message);
    return _buf.take();
}

} // namespace vorn::convert
