// Memory files: byte sequences written once, front to back, by one producer and then read by any
// number of consumers on any threads.
//
// A mutable_mem_file is the producer's single-owner handle: map_tail() gives the writable room at
// the end, commit(n) adds the n bytes written there. Moving it into a mem_file freezes it; copies
// of a mem_file share the storage through an atomic reference count.
//
// Small files live in one 4,096-byte allocation (4,048 data bytes with the head at the end);
// larger ones in a table of blocks (4 KiB blocks for the first 2 MiB, then 256 KiB blocks), so
// that growing never moves a byte already written.
#pragma once

#include "vorn/assert.hh"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace vorn {

namespace mem_file_PRIV {

inline constexpr std::size_t alloc_size = 4096;       // the head allocation of either form
inline constexpr std::size_t small_block = 4096;      // blocks 0 to 511
inline constexpr std::size_t large_block = 262144;    // blocks 512 and later
inline constexpr std::size_t small_blocks = 512;      // number of small blocks
inline constexpr std::uint64_t small_limit = 2097152; // bytes held by the small blocks

struct Head {
    std::atomic<std::int32_t> refs;
    std::uint64_t nblocks;  // blocks entered in the table (0 in the inline form)
    std::uint64_t capacity; // entries the table can hold; 0 marks the inline form
    std::uint64_t len;      // bytes written and committed
    std::uint64_t ntail;    // writable bytes left at the end of the last block
    void* data;             // inline: the data block; table form: the first table entry

    bool is_inline() const { return capacity == 0; }
    char** table() const { return static_cast<char**>(data); }

    // The committed bytes from off to the end that are contiguous in memory; {null, 0} at the end.
    std::span<const char> map(std::uint64_t off) const;
};

inline constexpr std::size_t inline_bytes = alloc_size - sizeof(Head);                  // 4,048
inline constexpr std::size_t first_table = (alloc_size - sizeof(Head)) / sizeof(char*); // 506

// true: a new inline-form head; false: a new table-form head. Throws std::bad_alloc.
Head* alloc(bool small);
// Frees the blocks and the head.
void destroy(Head* head) noexcept;

inline void retain(Head* head) noexcept
{
    head->refs.fetch_add(1, std::memory_order_seq_cst);
}

inline void release(Head* head) noexcept
{
    if (head && head->refs.fetch_sub(1, std::memory_order_seq_cst) == 1)
        destroy(head);
}

constexpr std::uint64_t block_size(std::uint64_t index)
{
    return index < small_blocks ? small_block : large_block;
}

} // namespace mem_file_PRIV

class mem_file;

class mutable_mem_file {
public:
    // small: true for payloads expected to stay small (message bodies, deltas), false for large
    // ones (downloaded cube files), which start in the table form.
    explicit mutable_mem_file(bool small = true) : _head(mem_file_PRIV::alloc(small)) {}
    mutable_mem_file(mutable_mem_file&& other) noexcept : _head(std::exchange(other._head, nullptr))
    {
    }
    mutable_mem_file& operator=(mutable_mem_file&& other) noexcept
    {
        if (this != &other) {
            reset();
            _head = std::exchange(other._head, nullptr);
        }
        return *this;
    }
    mutable_mem_file(const mutable_mem_file&) = delete;
    mutable_mem_file& operator=(const mutable_mem_file&) = delete;
    ~mutable_mem_file() { reset(); }

    explicit operator bool() const { return _head != nullptr; }
    std::uint64_t size() const { return _head ? _head->len : 0; }

    // The writable room at the end, never empty; grows the storage when the room is used up.
    // Throws std::bad_alloc; the committed bytes stay as they are.
    std::span<char> map_tail();

    // Adds n bytes written into the room returned by map_tail.
    void commit(std::uint64_t n)
    {
        vorn_assert(_head);
        std::uint64_t ntail = _head->ntail;
        // clang-format off
        vorn_assert(n<=ntail);
        // clang-format on
        _head->len += n;
        _head->ntail -= n;
    }

    std::span<const char> map(std::uint64_t off) const { return _head->map(off); }

private:
    friend class mem_file;
    void reset() noexcept
    {
        if (_head)
            mem_file_PRIV::destroy(std::exchange(_head, nullptr));
    }

    mem_file_PRIV::Head* _head;
};

class mem_file {
public:
    mem_file() noexcept : _head(nullptr) {}
    mem_file(mutable_mem_file&& file) noexcept : _head(std::exchange(file._head, nullptr)) {}
    mem_file(const mem_file& other) noexcept : _head(other._head)
    {
        if (_head)
            mem_file_PRIV::retain(_head);
    }
    mem_file(mem_file&& other) noexcept : _head(std::exchange(other._head, nullptr)) {}
    mem_file& operator=(const mem_file& other) noexcept
    {
        if (other._head)
            mem_file_PRIV::retain(other._head);
        mem_file_PRIV::release(std::exchange(_head, other._head));
        return *this;
    }
    mem_file& operator=(mem_file&& other) noexcept
    {
        if (this != &other)
            mem_file_PRIV::release(std::exchange(_head, std::exchange(other._head, nullptr)));
        return *this;
    }
    ~mem_file() { mem_file_PRIV::release(_head); }

    explicit operator bool() const { return _head != nullptr; }
    std::uint64_t size() const { return _head ? _head->len : 0; }

    // The bytes from off to the end that are contiguous in memory; {null, 0} at the end.
    // off must not be beyond the size (an empty handle has size 0).
    std::span<const char> map(std::uint64_t off) const
    {
        if (_head)
            return _head->map(off);
        // clang-format off
        vorn_assert(off==0);
        // clang-format on
        return {};
    }

private:
    mem_file_PRIV::Head* _head;
};

} // namespace vorn
