// Inside of the repository archive: the LMDB environment shared by archives, writers and readers,
// and the reading state of one stored file.
#pragma once

#include "vorn/archive.hh"
#include "vorn/detail/archive-format.hh"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <lmdb.h>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace vorn {

// Throws std::runtime_error with the step's text and LMDB's code.
[[noreturn]] void archive_fail(const char* what, int rc);

struct archive::PRIV {
    using ArchiveIn = archive_PRIV::ArchiveIn;

    PRIV(const char* path, bool read_only);
    ~PRIV();
    PRIV(const PRIV&) = delete;
    PRIV& operator=(const PRIV&) = delete;

    // A read-only transaction that holds a reader slot and keeps the map in place until
    // end_read. Adopts a map grown by another process.
    MDB_txn* begin_read();
    void end_read(MDB_txn* txn) noexcept;

    // A write transaction; the caller holds write_lock. Adopts a map grown by another process.
    MDB_txn* begin_write();

    // Grows the map (doubling) after MDB_MAP_FULL; the caller holds write_lock and has no
    // transaction open. It waits until no reading state holds the map, since moving the map
    // would leave their data pointers dangling. False when the readers did not let go in time.
    bool grow_map();

    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    std::mutex dbi_lock;   // serialises the opening of the database handle
    std::mutex write_lock; // held by a writer from construction to flush or destruction
    // The chunk being filled by the writer that holds write_lock, and 128 bytes for a write's
    // overflow past it. Writers take turns, so one buffer, made by the first, serves them all.
    static constexpr std::size_t WRITE_BUFFER_SIZE = archive_format::CHUNK_SIZE + 128;
    std::unique_ptr<unsigned char[]> write_buffer; // under write_lock

private:
    // Re-maps the environment at the given size (0: the size recorded in the file).
    // Waits a bounded time for the reading states to let go; MDB_MAP_FULL when they did not.
    int remap(std::size_t size);

    std::mutex _map_lock;
    std::condition_variable _map_cv;
    int _readers = 0;
    bool _remapping = false;
};

namespace archive_PRIV {

// The reading state of one stored file. Chunk values are read in place from LMDB's map; only a
// window that crosses a chunk boundary is copied, through the join buffer _gap.
struct ArchiveIn {
    ArchiveIn(std::shared_ptr<archive::PRIV> priv, std::string_view name);
    // Without a file yet: open() chooses one (a snapshot's reading state).
    explicit ArchiveIn(std::shared_ptr<archive::PRIV> priv) : ArchiveIn(std::move(priv), {}) {}
    ~ArchiveIn();
    ArchiveIn(const ArchiveIn&) = delete;
    ArchiveIn& operator=(const ArchiveIn&) = delete;

    // Fetches the chunk at offset 0; false when the stored file is absent.
    bool first_chunk();
    // Starts reading the stored file name at byte offset, on the same transaction and cursor;
    // false when the file is absent. Throws when the offset lies beyond the file.
    bool open(std::string_view name, std::uint64_t offset);
    // Copies up to n bytes, fewer only at the end of the file.
    std::size_t read(char* dest, std::size_t n);
    // The next window, handed out whole: (nullptr, 0) at the end of the file.
    std::pair<const char*, std::size_t> next_window();
    // The step behind next_window once fewer than 128 bytes of the window are left.
    std::pair<const char*, std::size_t> next_chunk();
    // Gives back the last n bytes handed out.
    void give_back(std::size_t n) { _idx -= n; }
    // Position in the stored file of the next byte to hand out.
    std::uint64_t position() const { return _cur_off + _idx; }
    // Closes the cursor, ends the snapshot and lets go of the environment.
    void release() noexcept;

    const char* _ptr = nullptr;
    std::size_t _idx = 0;
    std::size_t _siz = 0;
    std::shared_ptr<archive::PRIV> _priv;
    MDB_txn* _txn = nullptr;
    MDB_cursor* _cursor = nullptr;
    unsigned char _key[archive_format::KEY_BUFFER];
    std::size_t _name_len = 0;
    const unsigned char* _data = nullptr;
    std::size_t _data_len = 0;
    std::uint64_t _data_off = 0;
    std::uint64_t _cur_off = 0;
    char _gap[256];
    std::size_t _gap_len = 0;

private:
    std::pair<const char*, std::size_t> hand_out_rest();
    // try_next: look at the cursor's next key first.
    bool fetch(std::uint64_t offset, bool absent_ok, bool try_next = false);
    void use_chunk_window();
    bool window_is_chunk() const { return _cur_off == _data_off; }
};

} // namespace archive_PRIV

} // namespace vorn
