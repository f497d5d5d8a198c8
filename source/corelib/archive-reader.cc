#include "archive-priv.hh"
#include "vorn/assert.hh"
#include "vorn/error.hh"

#include <algorithm>
#include <cstring>

namespace vorn {

using namespace archive_format;

namespace archive_PRIV {

namespace {

// A window handed out by the fast step holds at least this many bytes; below it the reader
// joins the rest with the start of the next chunk.
constexpr std::size_t MIN_WINDOW = 128;

} // namespace

ArchiveIn::ArchiveIn(std::shared_ptr<archive::PRIV> priv, std::string_view name)
    : _priv(std::move(priv))
{
    _txn = _priv->begin_read();
    int rc = mdb_cursor_open(_txn, _priv->dbi, &_cursor);
    if (rc != 0) {
        _priv->end_read(_txn);
        _txn = nullptr;
        archive_fail("error cursor_open: ", rc);
    }
    _name_len = std::min(name.size(), MAX_NAME);
    if (_name_len > 0)
        std::memcpy(_key, name.data(), _name_len);
}

ArchiveIn::~ArchiveIn()
{
    release();
}

void ArchiveIn::release() noexcept
{
    if (_cursor) {
        mdb_cursor_close(_cursor);
        _cursor = nullptr;
    }
    if (_txn) {
        _priv->end_read(_txn);
        _txn = nullptr;
    }
    _priv.reset();
    _ptr = nullptr;
    _idx = _siz = 0;
}

// Makes the chunk at the offset the current one; false when it is absent and absent_ok is set,
// throws when it is absent otherwise or malformed.
bool ArchiveIn::fetch(std::uint64_t offset, bool absent_ok, bool try_next)
{
    MDB_val key{chunk_key(_key, _name_len, offset), _key};
    MDB_val val;
    int rc = MDB_NOTFOUND;
    if (try_next) {
        // Files read in key order lie next to each other: one step of the cursor finds the
        // wanted key without a search, and anything else falls back to the exact lookup.
        MDB_val found;
        rc = mdb_cursor_get(_cursor, &found, &val, MDB_NEXT);
        if (rc == 0 && (found.mv_size != key.mv_size ||
                        std::memcmp(found.mv_data, key.mv_data, key.mv_size) != 0))
            rc = MDB_NOTFOUND;
    }
    if (rc != 0)
        rc = mdb_cursor_get(_cursor, &key, &val, MDB_SET_KEY);
    if (rc == MDB_NOTFOUND && absent_ok)
        return false;
    if (rc != 0)
        archive_fail("error cursor_get: ", rc);
    auto* data = static_cast<const unsigned char*>(val.mv_data);
    if (val.mv_size < (offset == 0 ? 1u : 2u))
        throw_runtime_error("corrupt archive: chunk without payload at offset ", offset);
    if (data[0] != FLAG_LAST && data[0] != FLAG_MORE)
        throw_runtime_error("corrupt archive: bad chunk flag at offset ", offset);
    _data = data;
    _data_len = val.mv_size;
    _data_off = offset;
    return true;
}

void ArchiveIn::use_chunk_window()
{
    _cur_off = _data_off;
    _ptr = _data_len > 1 ? reinterpret_cast<const char*>(_data + 1) : nullptr;
    _siz = _data_len - 1;
}

bool ArchiveIn::open(std::string_view name, std::uint64_t offset)
{
    _name_len = std::min(name.size(), MAX_NAME);
    if (_name_len > 0)
        std::memcpy(_key, name.data(), _name_len);
    _ptr = nullptr;
    _idx = _siz = 0;
    _data = nullptr;
    _data_len = 0;
    _data_off = _cur_off = 0;
    _gap_len = 0;
    // Every chunk but the last holds exactly CHUNK_PAYLOAD bytes, so the chunk holding the
    // offset is found by its key alone.
    const std::uint64_t at = offset - offset % CHUNK_PAYLOAD;
    if (!fetch(at, true, true)) {
        if (at == 0 || !fetch(0, true))
            return false; // the stored file is absent
        throw_runtime_error("archive: offset ", offset, " beyond the end of a stored file");
    }
    use_chunk_window();
    _idx = static_cast<std::size_t>(offset - at);
    if (_idx > _siz)
        throw_runtime_error("archive: offset ", offset, " beyond the end of a stored file");
    return true;
}

std::size_t ArchiveIn::read(char* dest, std::size_t n)
{
    if (_data && window_is_chunk() && _data[0] == FLAG_LAST) {
        // The rest of the file lies in this chunk (the common case of a small file).
        std::size_t k = std::min(n, _siz - _idx);
        if (k > 0)
            std::memcpy(dest, _ptr + _idx, k);
        _idx += k;
        return k;
    }
    std::size_t done = 0;
    while (done < n) {
        auto [p, len] = next_window();
        if (!p)
            break;
        std::size_t k = std::min(len, n - done);
        std::memcpy(dest + done, p, k);
        done += k;
        give_back(len - k);
    }
    return done;
}

bool ArchiveIn::first_chunk()
{
    if (!fetch(0, true))
        return false; // the stored file is absent
    use_chunk_window();
    _idx = 0;
    return true;
}

std::pair<const char*, std::size_t> ArchiveIn::hand_out_rest()
{
    std::size_t n = _siz - _idx;
    if (n == 0)
        return {nullptr, 0};
    const char* p = _ptr + _idx;
    _idx = _siz;
    return {p, n};
}

std::pair<const char*, std::size_t> ArchiveIn::next_window()
{
    if (_data && window_is_chunk() && _siz - _idx >= MIN_WINDOW)
        return hand_out_rest();
    return next_chunk();
}

std::pair<const char*, std::size_t> ArchiveIn::next_chunk()
{
    if (!_data)
        return {nullptr, 0};
    for (;;) {
        if (window_is_chunk()) {
            std::size_t r = _siz - _idx;
            vorn_assert(r < MIN_WINDOW);
            if (_data[0] == FLAG_LAST)
                return hand_out_rest();
            // Join the few bytes left of this chunk with the start of the next one.
            _cur_off = _data_off + _idx;
            if (r > 0)
                std::memcpy(_gap, _ptr + _idx, r);
            fetch(_data_off + _data_len - 1, false);
            if (r == 0) {
                use_chunk_window();
                _idx = 0;
                return hand_out_rest();
            }
            std::size_t more = std::min<std::size_t>(MIN_WINDOW - 1, _data_len - 1);
            std::memcpy(_gap + r, _data + 1, more);
            _gap_len = r + more;
            _ptr = _gap;
            _siz = _gap_len;
            _idx = 0;
            return hand_out_rest();
        }
        // The window is the join buffer.
        std::uint64_t p = _cur_off + _idx;
        if (p < _data_off)
            return hand_out_rest();
        use_chunk_window();
        _idx = static_cast<std::size_t>(p - _data_off);
        if (_idx < _siz || _data[0] == FLAG_LAST)
            return hand_out_rest();
        // The join buffer took this whole chunk; carry on with the next one.
    }
}

} // namespace archive_PRIV

void archive::reader::in_deleter::operator()(archive_PRIV::ArchiveIn* in) const noexcept
{
    delete in;
}

archive::reader::reader() noexcept = default;
archive::reader::reader(std::unique_ptr<archive_PRIV::ArchiveIn, in_deleter> in) noexcept
    : _in(std::move(in))
{
}
archive::reader::reader(reader&&) noexcept = default;
archive::reader& archive::reader::operator=(reader&&) noexcept = default;
archive::reader::~reader() = default;

std::pair<const char*, std::size_t> archive::reader::do_buffer()
{
    vorn_assert(_in);
    return _in->next_window();
}

archive::snapshot::snapshot() noexcept = default;
archive::snapshot::snapshot(
    std::unique_ptr<archive_PRIV::ArchiveIn, reader::in_deleter> in) noexcept
    : _in(std::move(in))
{
}
archive::snapshot::snapshot(snapshot&&) noexcept = default;
archive::snapshot& archive::snapshot::operator=(snapshot&&) noexcept = default;
archive::snapshot::~snapshot() = default;

bool archive::snapshot::open(std::string_view name, std::uint64_t offset)
{
    vorn_assert(_in);
    _open = false;
    _open = _in->open(name, offset);
    return _open;
}

std::size_t archive::snapshot::read(char* dest, std::size_t n)
{
    vorn_assert(_in && _open);
    return _in->read(dest, n);
}

bool archive::snapshot::at_end()
{
    vorn_assert(_in && _open);
    auto [p, n] = _in->next_window();
    if (!p)
        return true;
    _in->give_back(n);
    return false;
}

archive::snapshot archive::get_snapshot() const
{
    return snapshot(std::unique_ptr<archive_PRIV::ArchiveIn, reader::in_deleter>(
        new archive_PRIV::ArchiveIn(_priv)));
}

archive::reader archive::get_reader(std::string_view name) const
{
    std::unique_ptr<archive_PRIV::ArchiveIn, reader::in_deleter> in(
        new archive_PRIV::ArchiveIn(_priv, name));
    if (!in->first_chunk())
        return reader();
    return reader(std::move(in));
}

} // namespace vorn
