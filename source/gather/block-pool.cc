/*
 * A request's size and alignment alone decide between pool and heap, and which free list serves
 * it, so a block must be given back with the values it was taken with. Freed blocks are reused
 * before a chunk is cut.
 */
#include "gather/block-pool.hh"

#include <new>

namespace vorn::gather_PRIV {

block_pool::~block_pool()
{
    for (auto [p, n] : _chunks)
        ::operator delete(p, n);
}

void* block_pool::do_allocate(std::size_t bytes, std::size_t align)
{
    if (!pooled(bytes, align))
        return ::operator new(bytes, std::align_val_t(align));
    free_block*& head = _free[size_class(bytes)];
    if (free_block* b = head) {
        head = b->next;
        return b;
    }
    // The whole class size is cut, so any request of the class can reuse the block: with a grain
    // of 16, 20 bytes get 32.
    return cut((size_class(bytes) + 1) * grain);
}

void block_pool::do_deallocate(void* p, std::size_t bytes, std::size_t align)
{
    if (!pooled(bytes, align)) {
        ::operator delete(p, bytes, std::align_val_t(align));
        return;
    }
    free_block*& head = _free[size_class(bytes)];
    head = ::new (p) free_block{head};
}

void* block_pool::cut(std::size_t block)
{
    if (static_cast<std::size_t>(_end - _next) < block) {
        // Reserved first, so that recording the new chunk cannot throw and leak it.
        _chunks.reserve(_chunks.size() + 1);
        // Chunks come from operator new, aligned for any block of ours.
        char* c = static_cast<char*>(::operator new(_chunk_size));
        _chunks.emplace_back(c, _chunk_size);
        _next = c;
        _end = c + _chunk_size;
        if (_chunk_size < last_chunk)
            _chunk_size *= 2;
    }
    void* p = _next;
    _next += block;
    return p;
}

} // namespace vorn::gather_PRIV
