// Reading an SWC stream on a thread of its own: the reader parses lines into batches of records
// while the loading thread turns the batches before them into nodes, so that parsing and
// building the node map overlap.
#pragma once

#include "vorn/swc-helper.hh"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <istream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::show {

// One record that loading uses: a node line with its misc word, a misc word line, an annotation
// or an extra link (comments are dropped). The fields mean what the reader's members of the same
// names mean.
struct swc_record {
    int tag = swc_input::tag_none;
    swc_node node;
    std::uint32_t misc = 0;
    std::string text; // an annotation: its line from the key on
    std::size_t key_len = 0, val_pos = 0;

    std::string_view key() const { return std::string_view(text).substr(0, key_len); }
    std::string_view value() const { return std::string_view(text).substr(val_pos); }
};

class swc_records {
public:
    // Starts reading `in`, which must outlive this object.
    explicit swc_records(std::istream& in);
    // Stops the reader (after the batch it is filling) and waits for it.
    ~swc_records();
    swc_records(const swc_records&) = delete;
    swc_records& operator=(const swc_records&) = delete;

    // Calls fn with every record in file order, on the calling thread. Then rethrows what the
    // reader threw, if anything; returns whether the reader got to the end of the input (false:
    // a malformed line or a read error). An exception from fn stops the reader.
    template <class Fn>
    bool for_each(Fn&& fn)
    {
        while (const batch* b = next()) {
            for (std::size_t i = 0; i < b->n; i++)
                fn(b->records[i]);
            done_with();
        }
        if (_error)
            std::rethrow_exception(_error);
        return _read_ok;
    }

private:
    static constexpr std::size_t batch_size = 4096;
    struct batch {
        std::vector<swc_record> records = std::vector<swc_record>(batch_size);
        std::size_t n = 0;
    };

    void read(std::istream& in);
    // The oldest filled batch, or null once the reader has finished and all are used.
    const batch* next();
    // The batch from next() is used: the reader may fill it again.
    void done_with();

    std::array<batch, 3> _batches; // filled and used in turn
    std::size_t _filled = 0;       // batches handed over and not yet used
    std::size_t _head = 0;         // the next batch to use
    bool _finished = false;        // the reader has handed over its last batch
    bool _stop = false;            // the loader wants no more batches
    bool _read_ok = false;
    std::exception_ptr _error;
    std::mutex _mutex;
    std::condition_variable _cv;
    std::thread _thread; // last: starts once everything above exists
};

} // namespace vorn::show
