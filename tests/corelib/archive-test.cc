// ctest-labels: tsan
#include "vorn-test/run-tool.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/archive.hh"
#include "vorn/detail/archive-format.hh"
#include "vorn/detail/archive-testing.hh"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;
using namespace vorn::archive_format;

bytes random_bytes(std::mt19937_64& rng, std::size_t n)
{
    bytes b(n);
    for (auto& c : b)
        c = static_cast<unsigned char>(rng());
    return b;
}

std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

class Archive : public ::testing::Test {
protected:
    vorn::test::temp_dir dir;
    std::string path = (dir / "test.repo").string();

    static void store(vorn::archive& ar, std::string_view name, const bytes& data,
                      std::size_t piece = 1 << 20)
    {
        auto w = ar.get_writer(name);
        for (std::size_t i = 0; i < data.size(); i += piece)
            w.write(data.data() + i, std::min(piece, data.size() - i));
        ASSERT_TRUE(w.flush());
    }

    // Reads a stored file window by window, checking that every window holds at least
    // min(128, bytes left) bytes.
    static bytes load(const vorn::archive& ar, std::string_view name, std::size_t total)
    {
        auto r = ar.get_reader(name);
        EXPECT_TRUE(r);
        bytes out;
        for (;;) {
            auto [p, n] = r.do_buffer();
            if (!p) {
                EXPECT_EQ(n, 0u);
                break;
            }
            EXPECT_GE(n, std::min<std::size_t>(128, total - out.size()));
            out.insert(out.end(), p, p + n);
        }
        return out;
    }

    // Every record of the main database, as mdb_dump (an independent reader) prints it.
    std::map<bytes, bytes> dump() const
    {
        auto dumped = vorn::test::run_tool("mdb_dump", {"-n", path});
        EXPECT_EQ(dumped.status, 0) << dumped.err;
        const std::string& text = dumped.out;
        std::vector<bytes> lines;
        std::size_t pos = text.find("HEADER=END\n");
        EXPECT_NE(pos, std::string::npos);
        pos += 11;
        while (text.compare(pos, 9, "DATA=END\n") != 0) {
            std::size_t end = text.find('\n', pos);
            EXPECT_EQ(text[pos], ' ');
            bytes line;
            for (std::size_t i = pos + 1; i + 1 < end; i += 2)
                line.push_back(
                    static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
            lines.push_back(std::move(line));
            pos = end + 1;
        }
        std::map<bytes, bytes> records;
        for (std::size_t i = 0; i + 1 < lines.size(); i += 2)
            records[lines[i]] = lines[i + 1];
        return records;
    }
};

// The records a stored file must have, built from the format's description.
std::map<bytes, bytes> expected_records(const std::string& name, const bytes& data)
{
    std::map<bytes, bytes> rec;
    std::size_t off = 0;
    do {
        bytes key(name.begin(), name.end());
        key.push_back(0xFF);
        std::uint64_t o = off;
        do {
            unsigned char b = o & 0x7F;
            o >>= 7;
            key.push_back(o ? b | 0x80 : b);
        } while (o);
        std::size_t len = std::min<std::size_t>(65519, data.size() - off);
        bytes value{static_cast<unsigned char>(off + len < data.size() ? 0xFF : 0x00)};
        value.insert(value.end(), data.begin() + off, data.begin() + off + len);
        rec[key] = value;
        off += len;
    } while (off < data.size());
    return rec;
}

TEST_F(Archive, ChunkBoundariesAndKeysAsMdbDumpSeesThem)
{
    unsigned seed = vorn::test::test_seed();
    std::mt19937_64 rng(seed);
    struct row {
        std::size_t size;
        std::size_t chunks;
    } rows[] = {{0, 1}, {1, 1}, {65519, 1}, {65520, 2}, {131038, 2}, {131039, 3}};
    std::map<bytes, bytes> expected;
    {
        vorn::archive ar(path.c_str(), false);
        for (const auto& r : rows) {
            std::string name = "f" + std::to_string(r.size);
            bytes data = random_bytes(rng, r.size);
            store(ar, name, data, 1000);
            auto rec = expected_records(name, data);
            EXPECT_EQ(rec.size(), r.chunks);
            expected.insert(rec.begin(), rec.end());
            EXPECT_EQ(load(ar, name, data.size()), data) << name;
        }
    }
    auto records = dump();
    EXPECT_EQ(records, expected);
    // The second chunk's key ends in the LEB128 of 65,519.
    bytes key{'f', '6', '5', '5', '2', '0', 0xFF, 0xEF, 0xFF, 0x03};
    ASSERT_TRUE(records.count(key));
    EXPECT_EQ(records[key], (bytes{0x00, expected[key][1]}));
    // An empty file is one record whose value is the byte 0x00.
    EXPECT_EQ(records[(bytes{'f', '0', 0xFF, 0x00})], bytes{0x00});
}

TEST_F(Archive, RandomSizesReadBackWithRandomPieces)
{
    unsigned seed = vorn::test::test_seed();
    std::mt19937_64 rng(seed);
    vorn::archive ar(path.c_str(), false);
    std::vector<bytes> files;
    for (int i = 0; i < 12; ++i) {
        std::size_t size = rng() % (3 << 20);
        if (i < 6) // near chunk boundaries
            size = (rng() % 4) * CHUNK_PAYLOAD + rng() % 300;
        files.push_back(random_bytes(rng, size));
        // Random write sizes, some of them around the chunk buffer's overflow room.
        auto w = ar.get_writer("r" + std::to_string(i));
        const bytes& d = files.back();
        for (std::size_t off = 0; off < d.size();) {
            std::size_t n =
                std::min<std::size_t>(d.size() - off, rng() % 2 ? rng() % 200 : rng() % 200000);
            w.write(d.data() + off, n);
            off += n;
        }
        ASSERT_TRUE(w.flush());
    }
    vorn::archive ro(path.c_str(), true);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(load(ro, "r" + std::to_string(i), files[i].size()), files[i]) << i;
}

TEST_F(Archive, WriterWithoutFlushLeavesNothing)
{
    vorn::archive ar(path.c_str(), false);
    bytes data(200000, 7);
    {
        auto w = ar.get_writer("gone");
        w.write(data.data(), data.size()); // three chunks put, none committed
    }
    EXPECT_FALSE(ar.get_reader("gone"));
    EXPECT_FALSE(ar.get_reader("never"));
    store(ar, "kept", data);
    EXPECT_EQ(dump().size(), 4u); // only the 4 chunks of "kept"
}

TEST_F(Archive, DuplicateNamesAreRefused)
{
    vorn::archive ar(path.c_str(), false);
    bytes first(10, 1), big(70000, 2);
    store(ar, "A0", first);
    EXPECT_EQ(error_of([&] {
                  auto w = ar.get_writer("A0");
                  w.write(big.data(), big.size()); // fails at its first chunk
              }),
              "error cursor_put: -30799");
    EXPECT_EQ(error_of([&] {
                  auto w = ar.get_writer("A0");
                  w.flush();
              }),
              "error cursor_put: -30799");
    EXPECT_EQ(load(ar, "A0", 10), first);
    // Names that share their first 503 bytes are one stored file.
    std::string long1(503, 'n'), long2 = long1 + "-second";
    store(ar, long1 + "-first", first);
    EXPECT_EQ(load(ar, long2, 10), first);
    EXPECT_EQ(error_of([&] { ar.get_writer(long2).flush(); }), "error cursor_put: -30799");
}

TEST_F(Archive, ReadersSeeTheirSnapshot)
{
    vorn::archive ar(path.c_str(), false);
    bytes a(5000, 'a'), b(100000, 'b');
    store(ar, "A0", a);
    auto before = ar.get_reader("A0");
    auto w = ar.get_writer("A1");
    w.write(b.data(), b.size());
    EXPECT_FALSE(ar.get_reader("A1")); // not yet committed
    // Readers run beside the writer, on other threads too.
    std::thread t([&] { EXPECT_EQ(load(ar, "A0", a.size()), a); });
    t.join();
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(load(ar, "A1", b.size()), b);
    auto [p, n] = before.do_buffer();
    EXPECT_EQ(bytes(p, p + n), a);
}

// One snapshot reads a run of stored files, in key order, skipping some, and from offsets
// inside them (where a batch of a longer read ended), in pieces of random sizes.
TEST_F(Archive, SnapshotReadsRunsAndResumesAtOffsets)
{
    unsigned seed = vorn::test::test_seed();
    std::mt19937_64 rng(seed);
    vorn::archive ar(path.c_str(), false);
    const std::size_t sizes[] = {0,
                                 1,
                                 127,
                                 128,
                                 CHUNK_PAYLOAD - 1,
                                 CHUNK_PAYLOAD,
                                 CHUNK_PAYLOAD + 1,
                                 3 * CHUNK_PAYLOAD,
                                 3 * CHUNK_PAYLOAD + 200,
                                 40};
    std::vector<std::string> names;
    std::vector<bytes> files;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        // Names as the server gives its commits: they sort in the order written.
        names.push_back("A" + std::to_string(i));
        files.push_back(random_bytes(rng, sizes[i]));
        store(ar, names.back(), files.back());
    }
    for (int i = 0; i < 100; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "B%02d", i);
        names.push_back(name);
        files.push_back(random_bytes(rng, rng() % 90));
        store(ar, names.back(), files.back());
    }
    auto snap = ar.get_snapshot();
    ASSERT_TRUE(snap);
    // The file from offset on, read in pieces of random sizes.
    auto read_from = [&](std::size_t i, std::uint64_t offset) {
        EXPECT_TRUE(snap.open(names[i], offset)) << names[i];
        bytes out;
        for (;;) {
            std::size_t want = 1 + rng() % (rng() % 2 ? 300 : 200000);
            bytes piece(want);
            std::size_t n = snap.read(reinterpret_cast<char*>(piece.data()), want);
            EXPECT_LE(n, want);
            out.insert(out.end(), piece.begin(), piece.begin() + n);
            if (n < want)
                break;
        }
        EXPECT_TRUE(snap.at_end());
        EXPECT_EQ(snap.read(nullptr, 0), 0u);
        return out;
    };
    auto tail = [](const bytes& b, std::uint64_t off) { return bytes(b.begin() + off, b.end()); };
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (pass == 1 && i % 3 == 1)
                continue; // a run with gaps: the cursor does not find the next file next
            EXPECT_EQ(read_from(i, 0), files[i]) << names[i];
        }
    }
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const bytes& f = files[i];
        for (std::uint64_t off :
             {std::uint64_t{1}, std::uint64_t{CHUNK_PAYLOAD - 1}, std::uint64_t{CHUNK_PAYLOAD},
              std::uint64_t{2 * CHUNK_PAYLOAD + 7}, std::uint64_t{f.size()} - 1}) {
            if (f.empty() || off >= f.size())
                continue;
            EXPECT_EQ(read_from(i, off), tail(f, off)) << names[i] << " at " << off;
        }
    }
    // A file read part way, then the next one; absent names leave the snapshot usable.
    ASSERT_TRUE(snap.open(names[8], 0));
    bytes part(1000);
    EXPECT_EQ(snap.read(reinterpret_cast<char*>(part.data()), part.size()), part.size());
    EXPECT_FALSE(snap.at_end());
    EXPECT_EQ(bytes(files[8].begin(), files[8].begin() + 1000), part);
    EXPECT_FALSE(snap.open("A99"));
    EXPECT_FALSE(snap.open("A99", 5));
    EXPECT_EQ(read_from(9, 0), files[9]);
    // Offsets beyond a file's end are errors, not short reads.
    EXPECT_EQ(error_of([&] { snap.open(names[1], 2); }).rfind("archive: offset 2 beyond", 0), 0u);
    EXPECT_NE(error_of([&] { snap.open(names[5], 2 * CHUNK_PAYLOAD); }), "(no error)");
    EXPECT_EQ(read_from(2, 0), files[2]);
}

// A snapshot sees the archive as it was when it was made.
TEST_F(Archive, SnapshotDoesNotSeeLaterFiles)
{
    vorn::archive ar(path.c_str(), false);
    bytes a(300, 'a');
    store(ar, "A0", a);
    auto snap = ar.get_snapshot();
    store(ar, "A1", a);
    EXPECT_TRUE(snap.open("A0"));
    EXPECT_FALSE(snap.open("A1"));
    EXPECT_TRUE(ar.get_snapshot().open("A1"));
}

TEST_F(Archive, OpenErrorsAndCopiesShareTheFile)
{
    EXPECT_EQ(error_of([&] { vorn::archive((dir / "missing").c_str(), true); }),
              "error env_open: 2");
    std::unique_ptr<vorn::archive::reader> r;
    {
        vorn::archive ar(path.c_str(), false);
        vorn::archive copy = ar;
        store(copy, "x", bytes(3, 3));
        r = std::make_unique<vorn::archive::reader>(ar.get_reader("x"));
    }
    // The reader keeps the environment open after the archives are gone.
    auto [p, n] = r->do_buffer();
    EXPECT_EQ(bytes(p, p + n), bytes(3, 3));
}

TEST_F(Archive, BufferedMode)
{
    vorn::archive ar(path.c_str(), false);
    using vorn::archive_testing::env_flags;
    const unsigned both = MDB_NOSYNC | MDB_NOMETASYNC;
    EXPECT_EQ(env_flags(ar) & both, 0u);
    ar.begin_buffered(1);
    EXPECT_EQ(env_flags(ar) & both, unsigned(MDB_NOMETASYNC));
    ar.begin_buffered(2);
    EXPECT_EQ(env_flags(ar) & both, both);
    for (int i = 0; i < 50; ++i)
        store(ar, "b" + std::to_string(i), bytes(i * 1000, static_cast<unsigned char>(i)));
    EXPECT_TRUE(ar.end_buffered());
    EXPECT_EQ(env_flags(ar) & both, 0u);
    ar.begin_buffered(3);
    ar.begin_buffered(0);
    EXPECT_EQ(env_flags(ar) & both, 0u);
    vorn::archive ro(path.c_str(), true);
    EXPECT_EQ(load(ro, "b49", 49000), bytes(49000, 49));
}

// Writes raw records, as a damaged or foreign file might hold them.
void put_raw(const std::string& path, const bytes& key, const bytes& value)
{
    MDB_env* env;
    ASSERT_EQ(mdb_env_create(&env), 0);
    ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0640), 0);
    MDB_txn* txn;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    MDB_dbi dbi;
    ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
    MDB_val k{key.size(), const_cast<unsigned char*>(key.data())};
    MDB_val v{value.size(), const_cast<unsigned char*>(value.data())};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
}

TEST_F(Archive, CorruptChunksAreErrors)
{
    {
        vorn::archive ar(path.c_str(), false);
    }
    bytes full(CHUNK_SIZE, 'x');
    full[0] = 0xFF;
    put_raw(path, {'m', 0xFF, 0x00}, full);        // its next chunk is missing
    put_raw(path, {'f', 0xFF, 0x00}, {0x7F, 'a'}); // bad flag
    put_raw(path, {'e', 0xFF, 0x00}, full);
    put_raw(path, {'e', 0xFF, 0xEF, 0xFF, 0x03}, {0x00}); // later chunk without payload
    put_raw(path, {'z', 0xFF, 0x00}, {});                 // no flag byte at all
    vorn::archive ar(path.c_str(), true);
    auto drain = [&](const char* name) {
        auto r = ar.get_reader(name);
        while (r.do_buffer().first) {
        }
    };
    EXPECT_EQ(error_of([&] { drain("m"); }), "error cursor_get: -30798");
    EXPECT_EQ(error_of([&] { drain("f"); }).rfind("corrupt archive", 0), 0u);
    EXPECT_EQ(error_of([&] { drain("e"); }).rfind("corrupt archive", 0), 0u);
    EXPECT_EQ(error_of([&] { drain("z"); }).rfind("corrupt archive", 0), 0u);
}

TEST_F(Archive, MapGrowsWhenFull)
{
    unsigned seed = vorn::test::test_seed();
    std::mt19937_64 rng(seed);
    std::size_t old = vorn::archive_testing::set_initial_map_size(1 << 20);
    std::vector<bytes> files;
    {
        vorn::archive ar(path.c_str(), false);
        for (int i = 0; i < 24; ++i) {
            files.push_back(random_bytes(rng, 100000 + rng() % 400000));
            store(ar, "g" + std::to_string(i), files.back(), 70000);
        }
        for (int i = 0; i < 24; ++i)
            EXPECT_EQ(load(ar, "g" + std::to_string(i), files[i].size()), files[i]) << i;
    }
    EXPECT_GT(fs::file_size(path), 4u << 20);
    // Reopened with the small initial map: LMDB takes the size the file needs.
    vorn::archive ar(path.c_str(), false);
    files.push_back(random_bytes(rng, 3 << 20));
    store(ar, "big", files.back());
    EXPECT_EQ(load(ar, "g0", files[0].size()), files[0]);
    EXPECT_EQ(load(ar, "big", files.back().size()), files.back());
    vorn::archive_testing::set_initial_map_size(old);
}

TEST_F(Archive, MapDoesNotMoveUnderAnOpenReader)
{
    // Growing the map moves it; a reading state points into it, so the map waits for it. Here
    // the reader belongs to the writing thread itself: the wait runs out and the write fails with
    // a full map, the archive keeps its contents, and the reader's window stays valid.
    std::size_t old_size = vorn::archive_testing::set_initial_map_size(1 << 20);
    auto old_patience = vorn::archive_testing::set_remap_patience(std::chrono::milliseconds(20));
    vorn::archive ar(path.c_str(), false);
    bytes first(100000, 'x');
    store(ar, "first", first);
    auto r = ar.get_reader("first");
    auto [p, n] = r.do_buffer();
    ASSERT_EQ(n, CHUNK_PAYLOAD);
    bytes big(2 << 20, 'y');
    EXPECT_EQ(error_of([&] {
                  auto w = ar.get_writer("big");
                  w.write(big.data(), big.size());
                  w.flush();
              }),
              "error cursor_put: " + std::to_string(MDB_MAP_FULL));
    EXPECT_EQ(bytes(p, p + n), bytes(first.begin(), first.begin() + n));
    r = vorn::archive::reader();
    store(ar, "big", big); // with the reader gone the map grows
    EXPECT_EQ(load(ar, "big", big.size()), big);
    EXPECT_EQ(load(ar, "first", first.size()), first);
    vorn::archive_testing::set_remap_patience(old_patience);
    vorn::archive_testing::set_initial_map_size(old_size);
}

// Several stored files in one transaction: none is visible before the flush, all are after it,
// each with exactly the records of a file stored on its own; a failure in any of them keeps
// none; a map that fills up in the middle grows and keeps every file written before.
TEST_F(Archive, SeveralFilesInOneTransaction)
{
    unsigned seed = vorn::test::test_seed();
    std::mt19937_64 rng(seed);
    std::size_t old = vorn::archive_testing::set_initial_map_size(1 << 20);
    vorn::archive ar(path.c_str(), false);
    const std::vector<std::string> names = {"A0", "A1", "A2", "A3"};
    std::vector<bytes> files = {random_bytes(rng, 10), bytes{}, random_bytes(rng, 131039),
                                random_bytes(rng, 3 << 20)};
    {
        auto w = ar.get_writer(names[0]);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0)
                w.next_file(names[i]);
            w.write(files[i].data(), files[i].size());
        }
        EXPECT_FALSE(ar.get_reader("A0")) << "visible before the flush";
        ASSERT_TRUE(w.flush());
    }
    std::map<bytes, bytes> want;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(load(ar, names[i], files[i].size()), files[i]) << names[i];
        want.merge(expected_records(names[i], files[i]));
    }
    EXPECT_EQ(dump(), want);

    // The third name exists: the first two of this writer are not kept either.
    bytes x(70000, 'x');
    EXPECT_EQ(error_of([&] {
                  auto w = ar.get_writer("B0");
                  w.write(x.data(), x.size());
                  w.next_file("B1");
                  w.next_file("A2");
                  w.write(x.data(), x.size());
                  w.flush();
              }),
              "error cursor_put: -30799");
    EXPECT_FALSE(ar.get_reader("B0"));
    EXPECT_FALSE(ar.get_reader("B1"));
    EXPECT_EQ(dump(), want);
    vorn::archive_testing::set_initial_map_size(old);
}

} // namespace
