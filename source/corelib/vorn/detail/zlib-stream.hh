// A zlib stream over memory: the writing side deflates bytes into a growing byte vector through
// a small staging buffer, the reading side inflates a memory region block by block into the
// caller's buffer. Used for the tracer's compressed float patches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>
#include <zlib.h>

namespace vorn {

class zlib_stream {
public:
    // Bytes staged before a deflate call, and the slack behind them.
    static constexpr std::size_t block_size = 512;
    static constexpr std::size_t slack_size = 128;

    struct deflate_params {
        int level = Z_DEFAULT_COMPRESSION;
        int window_bits = 15;
        int mem_level = 8;
        int strategy = Z_DEFAULT_STRATEGY;
    };

    // Writing side. Throws std::runtime_error "error Init2" when zlib refuses the parameters.
    explicit zlib_stream(const deflate_params& params);
    // Reading side over [data, data + size), which must outlive the stream. Throws
    // std::system_error (I/O-stream category, code 1) when zlib refuses the window bits.
    zlib_stream(const void* data, std::size_t size, int window_bits);
    zlib_stream(const zlib_stream&) = delete;
    zlib_stream& operator=(const zlib_stream&) = delete;
    ~zlib_stream();

    // Writing side: stages the bytes; every full block is deflated without flushing ("error
    // sync" when zlib makes no progress, "error deflate" for any other failure).
    void write(const void* data, std::size_t size);
    // Writing side, once after the last write: deflates what is staged and finishes the stream
    // ("error sync2", "error deflate2", "error End").
    void finish();
    // Writing side: room for n compressed bytes before the output vector must move.
    void reserve_output(std::size_t n) { _out.reserve(n); }
    // Writing side: the compressed bytes produced so far; the stream keeps none of them.
    std::vector<char> take_output();
    // Bytes handed to deflate so far.
    std::uint64_t total_in() const { return _total; }

    // Reading side: inflates into [dst, dst + capacity) and returns the bytes written. 0 with
    // ended() false and input_exhausted() true means the compressed data stopped short.
    // A corrupt stream throws std::system_error (I/O-stream category, code 1).
    std::size_t read_block(void* dst, std::size_t capacity);
    bool ended() const { return _ended; }
    bool input_exhausted() const { return _in == nullptr; }

private:
    void deflate_staged(std::size_t n);
    int deflate_call(int flush);

    z_stream _z{};
    bool _writer;
    bool _ended = false;
    // Writing side.
    unsigned char _buf[block_size + slack_size];
    std::size_t _i = 0;
    std::uint64_t _total = 0;
    std::vector<char> _out;
    std::size_t _used = 0;
    // Reading side.
    const unsigned char* _in = nullptr;
    std::size_t _in_size = 0;
    std::size_t _in_off = 0;
};

} // namespace vorn
