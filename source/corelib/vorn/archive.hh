// The repository archive: one LMDB file in which named byte sequences, the stored files, are
// kept as runs of chunk records (see docs/formats/archive.md).
//
// A writer adds one stored file, or several one after another, in one write transaction: they
// become visible whole and together when flush returns true, or not at all. Without buffered mode
// that transaction is synced to disk before flush returns. Readers work on a read-only snapshot
// taken when they are made and never see files committed after it. A stored file is never
// overwritten: adding a name that exists fails. The map grows by itself when the file outgrows it.
// A snapshot reads many stored files one after another on one such read-only view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace vorn {

class Streambuf;

class archive;

namespace archive_PRIV {
struct ArchiveIn; // the reading state of one stored file, archive::PRIV::ArchiveIn
} // namespace archive_PRIV

namespace archive_testing {
// LMDB's environment flags of an open archive (for the tests of buffered mode).
unsigned env_flags(const archive& a);
} // namespace archive_testing

class archive {
public:
    struct PRIV;
    class writer;
    class reader;
    class snapshot;

    // Opens or, unless read_only, creates the archive file. Throws std::runtime_error with the
    // failing LMDB step and its code ("error env_open: 2" for a missing read-only file).
    archive(const char* path, bool read_only);
    ~archive();
    archive(const archive&) = default;
    archive& operator=(const archive&) = default;

    // Relaxes syncing for a bulk write: 0 syncs every commit, 1 skips the metadata sync, 2 and
    // above skip both syncs. Throws "failed to env_set_flags: " with the code.
    void begin_buffered(unsigned level) const;
    // Restores full syncing and syncs the file; false when the sync fails.
    bool end_buffered() const;

    // A writer for a new stored file. It holds the archive's write transaction until flush or
    // destruction: a second writer waits, and two writers must never be open on one thread. A
    // writer stays on the thread that made it (LMDB's write lock belongs to that thread).
    writer get_writer(std::string_view name);
    // A reader of a stored file; empty when the file is absent.
    reader get_reader(std::string_view name) const;
    // A stream over a stored file, or null when the file is absent.
    std::unique_ptr<Streambuf> reader_streambuf(std::string_view name) const;
    // A snapshot for reading a run of stored files with one read-only view. Throws
    // std::runtime_error with the failing LMDB step.
    snapshot get_snapshot() const;

private:
    friend unsigned archive_testing::env_flags(const archive& a);
    std::shared_ptr<PRIV> _priv;
};

class archive::writer {
public:
    writer() noexcept;
    writer(std::shared_ptr<PRIV> priv, std::string_view name);
    writer(writer&&) noexcept;
    writer& operator=(writer&&) noexcept;
    // Without a successful flush the stored file leaves no trace.
    ~writer();

    // Appends bytes. Throws "error cursor_put: " with LMDB's code, e.g. MDB_KEYEXIST (-30799)
    // when the name exists; the archive then keeps its former contents, and the writer's
    // transaction is given up (nothing it held is stored).
    void write(const void* data, std::size_t n);
    // Ends the stored file being written and starts the stored file name in the same
    // transaction. Throws as write; after a throw the writer keeps nothing.
    void next_file(std::string_view name);
    // Puts the last chunk and commits every stored file of the writer; true when the stored file is
    // in the archive (and, without buffered mode, on disk). Called at most once.
    bool flush();

    explicit operator bool() const noexcept { return static_cast<bool>(_st); }

private:
    struct state;
    void do_commit();
    std::unique_ptr<state> _st;
};

class archive::reader {
public:
    reader() noexcept;
    reader(reader&&) noexcept;
    reader& operator=(reader&&) noexcept;
    ~reader();

    explicit operator bool() const noexcept { return static_cast<bool>(_in); }

    // The next window of the stored file, (nullptr, 0) at its end. A window holds at least
    // min(128, bytes left) bytes; it stays valid until the next call.
    std::pair<const char*, std::size_t> do_buffer();

private:
    friend class archive;
    friend class snapshot;
    struct in_deleter {
        void operator()(archive_PRIV::ArchiveIn* in) const noexcept;
    };
    explicit reader(std::unique_ptr<archive_PRIV::ArchiveIn, in_deleter> in) noexcept;
    std::unique_ptr<archive_PRIV::ArchiveIn, in_deleter> _in;
};

// Reads stored files one after another on one read-only view: a single read transaction and a
// single cursor serve every file it opens, so a run of small files costs no transaction and no
// allocation per file. It sees the archive as it was when it was made. While it lives it holds
// a reader slot and keeps the map in place (a writer that must grow the map waits for it), so
// keep it short-lived. One thread at a time.
class archive::snapshot {
public:
    snapshot() noexcept;
    snapshot(snapshot&&) noexcept;
    snapshot& operator=(snapshot&&) noexcept;
    ~snapshot();

    explicit operator bool() const noexcept { return static_cast<bool>(_in); }

    // Makes the stored file name the one being read, from byte offset on; false when the file
    // is absent. The offset must lie inside the file (0 is always allowed). Throws
    // std::runtime_error for a missing or malformed chunk and for LMDB failures; after a throw
    // only open may be called.
    bool open(std::string_view name, std::uint64_t offset = 0);
    // Copies up to n bytes of the open file into dest; fewer only at its end. Throws as open.
    std::size_t read(char* dest, std::size_t n);
    // True when every byte of the open file has been read.
    bool at_end();

private:
    friend class archive;
    explicit snapshot(std::unique_ptr<archive_PRIV::ArchiveIn, reader::in_deleter> in) noexcept;
    std::unique_ptr<archive_PRIV::ArchiveIn, reader::in_deleter> _in;
    bool _open = false;
};

} // namespace vorn
