#include "vorn/archive.hh"

#include "archive-priv.hh"
#include "vorn/detail/archive-testing.hh"
#include "vorn/error.hh"
#include "vorn/print.hh"

#include <atomic>
#include <chrono>

namespace vorn {

namespace {

std::atomic<std::size_t> initial_map_size{archive_format::INITIAL_MAP_SIZE};

// How long a growing map waits for open reading states to let go before the write fails.
std::atomic<std::chrono::milliseconds::rep> remap_patience_ms{10000};

// A map larger than this is not grown further.
constexpr std::size_t max_map_size = std::size_t(1) << 46;

} // namespace

std::size_t archive_testing::set_initial_map_size(std::size_t bytes)
{
    return initial_map_size.exchange(bytes);
}

unsigned archive_testing::env_flags(const archive& a)
{
    unsigned flags = 0;
    mdb_env_get_flags(a._priv->env, &flags);
    return flags;
}

std::chrono::milliseconds archive_testing::set_remap_patience(std::chrono::milliseconds patience)
{
    return std::chrono::milliseconds(remap_patience_ms.exchange(patience.count()));
}

void archive_fail(const char* what, int rc)
{
    throw_runtime_error(what, rc);
}

archive::PRIV::PRIV(const char* path, bool read_only)
{
    int rc = mdb_env_create(&env);
    if (rc != 0)
        archive_fail("error env_create: ", rc);
    MDB_txn* txn = nullptr;
    try {
        rc = mdb_env_set_mapsize(env, initial_map_size.load());
        if (rc != 0)
            archive_fail("error env_set_mapsize: ", rc);
        unsigned flags = MDB_NOSUBDIR | MDB_NOTLS | (read_only ? MDB_RDONLY : 0);
        rc = mdb_env_open(env, path, flags, 0640);
        if (rc != 0)
            archive_fail("error env_open: ", rc);
        rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
        if (rc == MDB_MAP_RESIZED) {
            // Another process grew the file beyond our initial map: adopt its size.
            rc = mdb_env_set_mapsize(env, 0);
            if (rc == 0)
                rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
        }
        if (rc != 0)
            archive_fail("error txn_begin: ", rc);
        {
            std::lock_guard guard(dbi_lock);
            rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
            if (rc != 0)
                archive_fail("error dbi_open: ", rc);
            rc = mdb_txn_commit(txn);
            txn = nullptr;
            if (rc != 0)
                archive_fail("error dbi_open commit: ", rc);
        }
    } catch (...) {
        if (txn)
            mdb_txn_abort(txn);
        mdb_env_close(env);
        throw;
    }
}

archive::PRIV::~PRIV()
{
    mdb_env_close(env);
}

int archive::PRIV::remap(std::size_t size)
{
    std::unique_lock lock(_map_lock);
    // Only one re-map at a time; a second one finds the work done by the first.
    if (_remapping) {
        _map_cv.wait(lock, [&] { return !_remapping; });
        return 0;
    }
    _remapping = true;
    // Reading states may belong to the calling thread, so the wait is bounded.
    bool idle = _map_cv.wait_for(lock, std::chrono::milliseconds(remap_patience_ms.load()),
                                 [&] { return _readers == 0; });
    int rc = idle ? mdb_env_set_mapsize(env, size) : MDB_MAP_FULL;
    _remapping = false;
    lock.unlock();
    _map_cv.notify_all();
    return rc;
}

MDB_txn* archive::PRIV::begin_read()
{
    for (;;) {
        {
            std::unique_lock lock(_map_lock);
            _map_cv.wait(lock, [&] { return !_remapping; });
            ++_readers;
        }
        MDB_txn* txn = nullptr;
        int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
        if (rc == 0)
            return txn;
        end_read(nullptr);
        if (rc != MDB_MAP_RESIZED)
            archive_fail("error txn_begin: ", rc);
        // Another process grew the map; take over its size and try again.
        rc = remap(0);
        if (rc != 0)
            archive_fail("error txn_begin: ", rc);
    }
}

void archive::PRIV::end_read(MDB_txn* txn) noexcept
{
    if (txn)
        mdb_txn_abort(txn);
    {
        std::lock_guard lock(_map_lock);
        --_readers;
    }
    _map_cv.notify_all();
}

MDB_txn* archive::PRIV::begin_write()
{
    for (;;) {
        MDB_txn* txn = nullptr;
        int rc = mdb_txn_begin(env, nullptr, 0, &txn);
        if (rc == 0)
            return txn;
        if (rc != MDB_MAP_RESIZED)
            archive_fail("error txn_begin: ", rc);
        rc = remap(0);
        if (rc != 0)
            archive_fail("error txn_begin: ", rc);
    }
}

bool archive::PRIV::grow_map()
{
    MDB_envinfo info;
    if (mdb_env_info(env, &info) != 0 || info.me_mapsize >= max_map_size)
        return false;
    std::size_t size = info.me_mapsize * 2;
    print("archive: growing the map to ", size);
    return remap(size) == 0;
}

archive::archive(const char* path, bool read_only) : _priv(std::make_shared<PRIV>(path, read_only))
{
}

archive::~archive() = default;

void archive::begin_buffered(unsigned level) const
{
    auto set = [&](unsigned flags, int on) {
        int rc = mdb_env_set_flags(_priv->env, flags, on);
        if (rc != 0)
            archive_fail("failed to env_set_flags: ", rc);
    };
    if (level == 0) {
        set(MDB_NOSYNC | MDB_NOMETASYNC, 0);
    } else if (level == 1) {
        set(MDB_NOMETASYNC, 1);
        set(MDB_NOSYNC, 0);
    } else {
        set(MDB_NOSYNC | MDB_NOMETASYNC, 1);
    }
}

bool archive::end_buffered() const
{
    int rc = mdb_env_set_flags(_priv->env, MDB_NOSYNC | MDB_NOMETASYNC, 0);
    if (rc != 0)
        archive_fail("failed to env_set_flags: ", rc);
    rc = mdb_env_sync(_priv->env, 1);
    if (rc != 0) {
        print("failed to env_sync: ", rc);
        return false;
    }
    return true;
}

archive::writer archive::get_writer(std::string_view name)
{
    return writer(_priv, name);
}

} // namespace vorn
