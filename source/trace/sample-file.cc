// The sample file's writer and its incremental reader.
#include "trace/samples.hh"
#include "vorn/varint.hh"

#include <algorithm>
#include <istream>
#include <ostream>
#include <stdexcept>

namespace vorn::trace {

namespace {

// Writes and reads a sample set as one varint stream: a count, then for each sample its
// zigzag-coded label, its data size and the raw bytes. Both directions work through a block of
// this size, so the stream sees few large calls. The reader therefore runs ahead of what it has
// parsed and, after the last sample, moves the stream back over the unused bytes.
constexpr std::size_t io_block = 4096;

// Bytes gather in _buf and reach the stream when the block fills or flush() is called; there is no
// flush on destruction, so the owner must call it last.
class block_writer {
public:
    explicit block_writer(std::ostream& out) : _out(out) {}

    void put(const char* p, std::size_t n)
    {
        while (n) {
            std::size_t k = std::min(n, io_block - _n);
            std::copy(p, p + k, _buf + _n);
            _n += k;
            p += k;
            n -= k;
            // Flushing a full block at once keeps _n below io_block between rounds, so k is never
            // 0 and the loop advances.
            if (_n == io_block)
                flush();
        }
    }
    template <std::unsigned_integral T>
    void varint(T v)
    {
        char tmp[varint_max_bytes<T>];
        put(tmp, static_cast<std::size_t>(write_varint(v, tmp) - tmp));
    }
    void flush()
    {
        if (_n && !_out.write(_buf, static_cast<std::streamsize>(_n)))
            throw std::runtime_error("failed to write");
        _n = 0;
    }

private:
    std::ostream& _out;
    char _buf[io_block];
    std::size_t _n = 0;
};

[[noreturn]] void truncated()
{
    throw std::runtime_error("failed to read: truncated sample file");
}

} // namespace

bool save_samples(const std::vector<Sample>& samples, std::ostream& out)
{
    block_writer w(out);
    w.varint(std::uint64_t{samples.size()});
    for (const Sample& s : samples) {
        w.varint(zigzag_encode(s.label));
        w.varint(std::uint64_t{s.data.size()});
        w.put(s.data.data(), s.data.size());
    }
    w.flush();
    // w.flush() only hands the bytes to the stream; this pushes out the stream's own buffer, where
    // a late write error would show.
    if (!out.flush())
        throw std::runtime_error("failed to write");
    return true;
}

bool load_samples(std::vector<Sample>& samples, std::istream& in)
{
    samples.clear();
    char buf[io_block];
    const char* p = buf;
    const char* end = buf;
    bool at_eof = false;
    // Refills the block; false at the end of the input.
    auto refill = [&] {
        if (at_eof)
            return false;
        in.read(buf, io_block);
        const std::streamsize got = in.gcount();
        // A short last read sets failbit together with eofbit, so failbit counts as an error only
        // without eofbit.
        if (in.bad() || (!in && !in.eof()))
            throw std::runtime_error("failed to read");
        if (in.eof())
            at_eof = true;
        p = buf;
        end = buf + got;
        return got > 0;
    };
    // Reads one varint; false when the input ends before its first byte.
    auto number = [&]<std::unsigned_integral T>(T& out) {
        // The state outlives a refill, so a varint split across two blocks continues where it
        // stopped.
        varint_state st;
        bool started = false;
        for (;;) {
            if (p == end && !refill()) {
                if (started)
                    truncated();
                return false;
            }
            started = true;
            switch (read_varint(p, end, st, out)) {
            case varint_status::done:
                return true;
            case varint_status::too_long:
                truncated();
            case varint_status::more:
                break;
            }
        }
    };

    std::uint64_t count = 0;
    if (!number(count))
        return true; // an empty input is an empty set
    for (std::uint64_t r = 0; r < count; ++r) {
        std::uint32_t zz = 0;
        std::uint64_t size = 0;
        if (!number(zz) || !number(size))
            truncated();
        Sample s;
        s.label = zigzag_decode(zz);
        // The size comes from the file: grow with the bytes that really arrive.
        s.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 20)));
        // With 100 bytes left in the block and a size of 5000, full refills give copies of 100,
        // 4096 and 804 bytes. A size of 0 reads nothing.
        while (s.data.size() < size) {
            if (p == end && !refill())
                truncated();
            std::size_t k = static_cast<std::size_t>(
                std::min<std::uint64_t>(size - s.data.size(), static_cast<std::uint64_t>(end - p)));
            s.data.insert(s.data.end(), p, p + k);
            p += k;
        }
        samples.push_back(std::move(s));
    }
    if (p != end) {
        // The last read may have left failbit set, which would make seekg fail. The seek needs a
        // seekable stream.
        in.clear();
        in.seekg(-static_cast<std::streamoff>(end - p), std::ios::cur);
        if (!in)
            throw std::logic_error("adsf");
    } else if (at_eof) {
        // Everything was consumed, so the short read is no failure; eofbit stays set.
        in.clear(in.rdstate() & ~std::ios::failbit);
    }
    return true;
}

} // namespace vorn::trace
