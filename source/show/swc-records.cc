/*
 * Parses SWC input on a thread of its own and hands the records to the loader in batches. The
 * batches form a ring: the reader fills the next free one, next() lends out the oldest and
 * done_with() gives it back. One mutex guards the counters and the end state, while a batch's
 * contents are used without the lock by whichever side holds it.
 */
#include "show/swc-records.hh"

namespace vorn::show {

namespace {

void take(swc_record& rec, const swc_input& r)
{
    rec.tag = r._tag;
    rec.node = r._node;
    rec.misc = r._misc;
    // Other tags leave the text fields of a reused record as they were, so those are valid for
    // annotations only. Offsets are rebased to the key: key at 4 and value at 9 give val_pos 5.
    if (r._tag == swc_input::tag_annot) {
        rec.text.assign(r._line, r._key_pos);
        rec.key_len = r._key_len;
        rec.val_pos = r._val_pos - r._key_pos;
    }
}

bool wanted(int tag)
{
    return tag == swc_input::tag_node || tag == swc_input::tag_misc ||
           tag == swc_input::tag_annot || tag == swc_input::tag_loop;
}

} // namespace

// The thread starts reading at once, so the members it uses must be initialised before it, and the
// stream must outlive this object.
swc_records::swc_records(std::istream& in) : _thread([this, &in] { read(in); }) {}

swc_records::~swc_records()
{
    {
        std::lock_guard lock(_mutex);
        // Wakes a reader waiting for a free batch; one in the middle of a batch finishes it first.
        _stop = true;
    }
    _cv.notify_all();
    _thread.join();
}

void swc_records::read(std::istream& in)
{
    swc_input r(in);
    for (std::size_t at = 0;; at = (at + 1) % _batches.size()) {
        {
            std::unique_lock lock(_mutex);
            _cv.wait(lock, [&] { return _stop || _filled < _batches.size(); });
            if (_stop)
                return;
        }
        // The batch at `at` is not in the loader's hands: only this thread touches it now.
        batch& b = _batches[at];
        b.n = 0;
        bool more = true;
        std::exception_ptr error;
        try {
            while (b.n < batch_size && (more = r.read()))
                if (wanted(r._tag)) {
                    take(b.records[b.n], r);
                    b.n++; // only a complete record counts
                }
        } catch (...) {
            error = std::current_exception();
            more = false;
        }
        {
            std::lock_guard lock(_mutex);
            // Published even when reading has ended, so records before an error still arrive; this
            // last batch may be empty.
            _filled++;
            if (!more) {
                _finished = true;
                _error = error;
                _read_ok = !error && r._buf_st == swc_input::_buf_eof;
            }
        }
        _cv.notify_all();
        if (!more)
            return;
    }
}

const swc_records::batch* swc_records::next()
{
    std::unique_lock lock(_mutex);
    _cv.wait(lock, [&] { return _filled > 0 || _finished; });
    // Null only once the reader has finished and all batches were returned. The batch stays lent
    // until done_with, which must follow before the next call.
    return _filled > 0 ? &_batches[_head] : nullptr;
}

void swc_records::done_with()
{
    {
        std::lock_guard lock(_mutex);
        _filled--;
        _head = (_head + 1) % _batches.size();
    }
    _cv.notify_all();
}

} // namespace vorn::show
