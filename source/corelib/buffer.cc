// Storage of memory files: allocation, block growth, offset lookup and release.
#include "vorn/mem-file.hh"

#include <algorithm>
#include <cstring>
#include <new>

namespace vorn {

namespace mem_file_PRIV {

static_assert(sizeof(Head) == 48, "the head must leave 4,048 inline bytes and 506 table entries");
static_assert(inline_bytes == 4048 && first_table == 506);

namespace {

// A table-form head at the start of an allocation of bytes, its table right behind it.
Head* make_table_head(std::size_t bytes, std::uint64_t nblocks, std::uint64_t len)
{
    char* mem = new char[bytes];
    Head* head = new (mem) Head;
    head->refs.store(1, std::memory_order_relaxed);
    head->nblocks = nblocks;
    head->capacity = (bytes - sizeof(Head)) / sizeof(char*);
    head->len = len;
    head->ntail = 0;
    head->data = mem + sizeof(Head);
    return head;
}

// Index of the block holding offset and the position inside it.
inline std::pair<std::uint64_t, std::uint64_t> locate(std::uint64_t off)
{
    if (off < small_limit)
        return {off >> 12, off & (small_block - 1)};
    return {small_blocks + ((off - small_limit) >> 18), off & (large_block - 1)};
}

} // namespace

Head* alloc(bool small)
{
    if (!small)
        return make_table_head(alloc_size, 0, 0);
    char* mem = new char[alloc_size];
    Head* head = new (mem + inline_bytes) Head;
    head->refs.store(1, std::memory_order_relaxed);
    head->nblocks = 0;
    head->capacity = 0;
    head->len = 0;
    head->ntail = inline_bytes;
    head->data = mem;
    return head;
}

void destroy(Head* head) noexcept
{
    if (head->is_inline()) {
        char* mem = static_cast<char*>(head->data);
        head->~Head();
        delete[] mem;
        return;
    }
    char** table = head->table();
    for (std::uint64_t i = 0; i < head->nblocks; ++i)
        delete[] table[i]; // null entries are skipped by delete[] itself
    head->~Head();
    delete[] reinterpret_cast<char*>(head);
}

std::span<const char> Head::map(std::uint64_t off) const
{
    // clang-format off
    vorn_assert(off<=len);
    // clang-format on
    if (off == len)
        return {};
    if (is_inline())
        return {static_cast<const char*>(data) + off, static_cast<std::size_t>(len - off)};
    auto [index, pos] = locate(off);
    std::uint64_t n = std::min(len - off, block_size(index) - pos);
    return {table()[index] + pos, static_cast<std::size_t>(n)};
}

} // namespace mem_file_PRIV

std::span<char> mutable_mem_file::map_tail()
{
    using namespace mem_file_PRIV;
    vorn_assert(_head);
    Head* head = _head;
    if (head->is_inline()) {
        char* mem = static_cast<char*>(head->data);
        if (head->ntail > 0)
            return {mem + head->len, inline_bytes - head->len};
        // Full: the old allocation becomes block 0 of a table, and the 48 bytes that held the
        // head become ordinary data space.
        Head* table_head = make_table_head(alloc_size, 1, head->len);
        table_head->table()[0] = mem;
        table_head->ntail = small_block - head->len;
        head->~Head();
        _head = table_head;
        return {mem + table_head->len, static_cast<std::size_t>(table_head->ntail)};
    }
    if (head->ntail > 0) {
        std::uint64_t last = head->nblocks - 1;
        char* block = head->table()[last];
        std::uint64_t used = block_size(last) - head->ntail;
        return {block + used, static_cast<std::size_t>(head->ntail)};
    }
    if (head->nblocks == head->capacity) {
        // Grow the table to 2 × capacity + 6 entries; the blocks themselves never move.
        Head* bigger = make_table_head((head->capacity + 6) * 16, head->nblocks, head->len);
        std::memcpy(bigger->table(), head->table(), head->nblocks * sizeof(char*));
        head->~Head();
        delete[] reinterpret_cast<char*>(head);
        _head = head = bigger;
    }
    std::uint64_t index = head->nblocks;
    std::uint64_t size = block_size(index);
    char* block = new char[size];
    head->table()[index] = block;
    head->nblocks = index + 1;
    head->ntail = size;
    return {block, static_cast<std::size_t>(size)};
}

} // namespace vorn
