// Faulting in the storage of a large array on a thread of its own while the caller fills it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>

namespace vorn {

// Faults [p, p + bytes) in, as prepare_fill does, piece by piece from the front on a thread it
// starts, while the caller fills the range from the front too: the caller then finds its pages
// mostly in instead of first waiting for all of them. Each piece is faulted in by one side only:
// the helper, or the caller when it reaches a piece the helper has not begun (a helper that gets
// no processor never holds the caller up by more than the piece it is on). The caller writes
// only below what reach() gave it; the destructor stops the helper and waits for it, so the
// storage must outlive the object.
class fill_ahead {
public:
    // Null when no thread can be started (the caller then prepares the range itself).
    static std::unique_ptr<fill_ahead> start(void* p, std::size_t bytes);

    fill_ahead(const fill_ahead&) = delete;
    fill_ahead& operator=(const fill_ahead&) = delete;
    ~fill_ahead();

    std::size_t size() const { return _bytes; }

    // The caller wants to write at byte offset at (below the size): returns the offset up to
    // which it may write now, greater than at; the size once the whole range is free to write.
    std::size_t reach(std::size_t at);

private:
    fill_ahead(char* p, std::size_t bytes);
    void run();

    char* const _p;
    const std::size_t _bytes;
    const std::size_t _pieces;
    std::atomic<std::size_t> _next{0};  // the first piece neither side has taken
    std::atomic<std::size_t> _ready{0}; // pieces below it are in or the caller's own
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

} // namespace vorn
