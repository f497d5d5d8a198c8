// The memory of the edge model's pending vertex and edge tables: blocks cut one after another
// from a few chunks and never given back one by one. rewind() frees every block at once and
// keeps the first chunks, up to keep_bytes, for the next pending layer: a replay of thousands of
// commits then drops its entries without a deallocation each, and the next one is cut from
// memory that is already faulted in. One thread at a time, like the pending tables.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <vector>

namespace vorn::edge_model_PRIV {

class pending_arena final : public std::pmr::memory_resource {
public:
    // What rewind keeps; the chunks beyond go back to the heap (after a snapshot's pending layer).
    static constexpr std::size_t keep_bytes = std::size_t{16} << 20;

    pending_arena() noexcept = default;
    pending_arena(const pending_arena&) = delete;
    pending_arena& operator=(const pending_arena&) = delete;
    ~pending_arena() override;

    // Frees every block: only once nothing cut from the arena is in use any more.
    void rewind() noexcept;

    // The bytes of the chunks held (in use or kept).
    std::size_t held() const noexcept;

private:
    static constexpr std::size_t first_chunk = std::size_t{64} << 10;
    static constexpr std::size_t last_chunk = std::size_t{4} << 20;

    struct chunk {
        char* begin;
        std::size_t size;
    };

    void* do_allocate(std::size_t bytes, std::size_t align) override;
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override
    {
        return this == &other;
    }

    // Makes a chunk of at least need bytes the current one: the next kept chunk when it is large
    // enough, else a new one placed before the kept ones.
    void next_chunk(std::size_t need);

    std::vector<chunk> _chunks; // the first _used are in use, the last of them the current one
    std::size_t _used = 0;
    char* _next = nullptr;
    char* _end = nullptr;
};

} // namespace vorn::edge_model_PRIV
