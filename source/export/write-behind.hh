// Writes buffers to a file descriptor on a thread of its own, one buffer at a time, while the
// caller fills the next one: the copy into the kernel's page cache then overlaps the caller's
// work instead of adding to it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::exporter {

class write_behind {
public:
    // The descriptor stays the caller's; it must outlive this object's writes.
    explicit write_behind(int fd);
    // Waits for a write in progress and stops the thread.
    ~write_behind();
    write_behind(const write_behind&) = delete;
    write_behind& operator=(const write_behind&) = delete;

    // Waits until the buffer handed over before is written, then takes the first n bytes of
    // buf for writing and gives back that earlier buffer (empty the first time) in buf. False,
    // and nothing taken, when an earlier write failed.
    bool submit(std::vector<char>& buf, std::size_t n);
    // Waits until the buffer handed over before is written, then writes the n bytes at p on
    // the calling thread: for blocks large enough that copying them into a buffer would cost
    // more than the thread saves. False when this or an earlier write failed.
    bool write_now(const char* p, std::size_t n);
    // Waits until everything handed over is written and stops the thread; false when any write
    // failed.
    bool finish();

private:
    void run();
    void start_writeback();

    int _fd;
    std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<char> _pending; // the buffer being written, or the last one written
    std::size_t _pending_n = 0; // bytes of _pending still to write; 0 when idle
    bool _stop = false;
    bool _failed = false;
    // Of the writer thread while it writes, else of write_now: bytes written, and bytes whose
    // disk writes have been started.
    std::uint64_t _written = 0;
    std::uint64_t _writeback = 0;
    std::thread _thread;
};

// Writes all n bytes, retrying after interruptions; false on an error or a zero-length write.
bool write_fully(int fd, const char* p, std::size_t n);

} // namespace vorn::exporter
