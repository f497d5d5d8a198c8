#include "archive-priv.hh"
#include "vorn/assert.hh"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vorn {

using namespace archive_format;

// The state of a writer. _buf[0] is the flag byte of the chunk being filled, its payload
// starts at _buf[1]; the bytes past CHUNK_SIZE take a write's overflow. _buf is the archive's
// write buffer, which the writer may use while it holds the write lock.
struct archive::writer::state {
    std::uint64_t _fill = 1;
    std::uint64_t _off = 0;
    unsigned char* _buf = nullptr;
    std::shared_ptr<PRIV> _priv;
    std::unique_lock<std::mutex> _lock;
    MDB_txn* _txn = nullptr;
    MDB_cursor* _cursor = nullptr;
    unsigned char _key[KEY_BUFFER];
    std::size_t _name_len = 0;
    bool _flushed = false;
    // Every record put so far, each as its key length, key, value length and value (lengths as
    // 8 bytes), kept so that the stored files can be put again into a new transaction after the
    // map had to grow (a transaction that hit a full map is dead).
    std::vector<unsigned char> _done;

    state(std::shared_ptr<PRIV> priv, std::string_view name)
        : _priv(std::move(priv)), _lock(_priv->write_lock)
    {
        if (!_priv->write_buffer)
            _priv->write_buffer =
                std::make_unique_for_overwrite<unsigned char[]>(PRIV::WRITE_BUFFER_SIZE);
        _buf = _priv->write_buffer.get();
        _name_len = std::min(name.size(), MAX_NAME);
        std::memcpy(_key, name.data(), _name_len);
        open();
    }

    ~state() { abort(); }

    void open()
    {
        _txn = _priv->begin_write();
        int rc = mdb_cursor_open(_txn, _priv->dbi, &_cursor);
        if (rc != 0) {
            abort();
            archive_fail("error cursor_open: ", rc);
        }
    }

    void abort() noexcept
    {
        if (_txn) {
            mdb_txn_abort(_txn); // also frees the cursor of a write transaction
            _txn = nullptr;
            _cursor = nullptr;
        }
    }

    int put_kv(const unsigned char* key, std::size_t key_len, const unsigned char* value,
               std::size_t len)
    {
        MDB_val k{key_len, const_cast<unsigned char*>(key)};
        MDB_val v{len, const_cast<unsigned char*>(value)};
        return mdb_cursor_put(_cursor, &k, &v, MDB_NOOVERWRITE);
    }

    int put_raw(std::uint64_t offset, const unsigned char* value, std::size_t len)
    {
        return put_kv(_key, chunk_key(_key, _name_len, offset), value, len);
    }

    // Remembers a record that has been put, for regrow.
    void keep(std::uint64_t offset, const unsigned char* value, std::size_t len)
    {
        auto append = [this](const void* p, std::size_t n) {
            auto* b = static_cast<const unsigned char*>(p);
            _done.insert(_done.end(), b, b + n);
        };
        const std::uint64_t key_len = chunk_key(_key, _name_len, offset);
        const std::uint64_t value_len = len;
        append(&key_len, sizeof key_len);
        append(_key, key_len);
        append(&value_len, sizeof value_len);
        append(value, len);
    }

    // Puts the records done so far into a fresh transaction on a grown map.
    int regrow()
    {
        abort();
        if (!_priv->grow_map())
            return MDB_MAP_FULL;
        open();
        for (std::size_t at = 0; at < _done.size();) {
            std::uint64_t key_len, value_len;
            std::memcpy(&key_len, _done.data() + at, sizeof key_len);
            const unsigned char* key = _done.data() + at + sizeof key_len;
            at += sizeof key_len + key_len;
            std::memcpy(&value_len, _done.data() + at, sizeof value_len);
            const unsigned char* value = _done.data() + at + sizeof value_len;
            at += sizeof value_len + value_len;
            int rc = put_kv(key, key_len, value, value_len);
            if (rc != 0)
                return rc;
        }
        return 0;
    }

    void put(std::uint64_t offset, const unsigned char* value, std::size_t len)
    {
        // A writer whose transaction died in an earlier failure takes nothing more.
        int rc = _txn ? put_raw(offset, value, len) : MDB_BAD_TXN;
        while (rc == MDB_MAP_FULL) {
            rc = regrow();
            if (rc == 0)
                rc = put_raw(offset, value, len);
            else if (rc == MDB_MAP_FULL)
                break; // the map cannot grow now
        }
        if (rc != 0) {
            // The transaction is given up: none of its stored files can be kept now.
            abort();
            archive_fail("error cursor_put: ", rc);
        }
    }

    // Puts the last chunk of the stored file being written.
    void put_last()
    {
        _buf[0] = FLAG_LAST;
        put(_off, _buf, _fill);
    }
};

archive::writer::writer() noexcept = default;

archive::writer::writer(std::shared_ptr<PRIV> priv, std::string_view name)
    : _st(std::make_unique<state>(std::move(priv), name))
{
}

archive::writer::writer(writer&&) noexcept = default;
archive::writer& archive::writer::operator=(writer&&) noexcept = default;
archive::writer::~writer() = default;

void archive::writer::write(const void* data, std::size_t n)
{
    vorn_assert(_st && !_st->_flushed);
    state& s = *_st;
    auto* src = static_cast<const unsigned char*>(data);
    while (n > 0) {
        std::size_t room = PRIV::WRITE_BUFFER_SIZE - s._fill;
        std::size_t take = std::min(n, room);
        std::memcpy(s._buf + s._fill, src, take);
        s._fill += take;
        src += take;
        n -= take;
        if (s._fill > CHUNK_SIZE)
            do_commit();
    }
}

void archive::writer::do_commit()
{
    state& s = *_st;
    s._buf[0] = FLAG_MORE;
    s.put(s._off, s._buf, CHUNK_SIZE);
    s.keep(s._off, s._buf, CHUNK_SIZE);
    std::size_t over = s._fill - CHUNK_SIZE;
    std::memmove(s._buf + 1, s._buf + CHUNK_SIZE, over);
    s._fill -= CHUNK_PAYLOAD;
    s._off += CHUNK_PAYLOAD;
}

void archive::writer::next_file(std::string_view name)
{
    vorn_assert(_st && !_st->_flushed);
    state& s = *_st;
    s.put_last();
    s.keep(s._off, s._buf, s._fill);
    s._name_len = std::min(name.size(), MAX_NAME);
    std::memcpy(s._key, name.data(), s._name_len);
    s._fill = 1;
    s._off = 0;
}

bool archive::writer::flush()
{
    vorn_assert(_st && !_st->_flushed);
    state& s = *_st;
    s._flushed = true;
    s.put_last();
    for (;;) {
        MDB_txn* txn = s._txn;
        s._txn = nullptr;
        s._cursor = nullptr;
        int rc = mdb_txn_commit(txn);
        if (rc == 0)
            break;
        // The commit itself can need pages (for the free list); grow and put everything again.
        bool again = false;
        if (rc == MDB_MAP_FULL) {
            try {
                again = s.regrow() == 0 && s.put_raw(s._off, s._buf, s._fill) == 0;
            } catch (const std::exception&) {
                again = false;
            }
        }
        if (!again) {
            s.abort();
            s._lock.unlock();
            return false;
        }
    }
    s._off += s._fill - 1;
    s._fill = 1;
    s._done.clear();
    s._lock.unlock();
    return true;
}

} // namespace vorn
