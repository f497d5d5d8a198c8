// A memory resource for the entries of the model's tables: blocks of a few sizes, each size with
// a list of free blocks of its own, cut from chunks that grow up to a limit. Taking and giving
// back a block is a push or pop on its list, however many chunks there are; the chunks go back
// only with the resource. Blocks larger than `largest` (big bucket arrays) come from the heap.
// One thread at a time, like the tables.
#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>
#include <vector>

namespace vorn::gather_PRIV {

class block_pool final : public std::pmr::memory_resource {
public:
    static constexpr std::size_t largest = 4096;

    block_pool() noexcept = default;
    block_pool(const block_pool&) = delete;
    block_pool& operator=(const block_pool&) = delete;
    ~block_pool() override;

private:
    static constexpr std::size_t grain = alignof(std::max_align_t);
    static constexpr std::size_t first_chunk = 4096;
    static constexpr std::size_t last_chunk = 256 * 1024;

    struct free_block {
        free_block* next;
    };

    static bool pooled(std::size_t bytes, std::size_t align) noexcept
    {
        return bytes <= largest && align <= grain;
    }
    static std::size_t size_class(std::size_t bytes) noexcept
    {
        return bytes == 0 ? 0 : (bytes - 1) / grain;
    }

    void* do_allocate(std::size_t bytes, std::size_t align) override;
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override
    {
        return this == &other;
    }

    // Cuts a block of the class's size from the current chunk, starting a new chunk when the
    // current one has too little room left.
    void* cut(std::size_t block);

    std::array<free_block*, largest / grain> _free{};
    char* _next = nullptr;
    char* _end = nullptr;
    std::size_t _chunk_size = first_chunk;
    std::vector<std::pair<void*, std::size_t>> _chunks;
};

} // namespace vorn::gather_PRIV
