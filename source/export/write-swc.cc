#include "export/output-file.hh"
#include "export/traversal.hh"
#include "export/writers.hh"
#include "vorn/swc-helper.hh"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::exporter {

namespace {

// The walk's lines go in batches to a thread of their own that formats and writes them: the
// walk mostly waits for memory, the formatting mostly computes, and the two overlap. A failure
// of the formatting thread comes back to the walk at its next hand-over, or at finish.
class format_behind final : public forest_sink {
public:
    explicit format_behind(swc_output& out) : _out(out), _thread([this] { run(); })
    {
        _fill.reserve(batch);
    }
    ~format_behind() override { stop(); }
    format_behind(const format_behind&) = delete;
    format_behind& operator=(const format_behind&) = delete;

    void node(node_id id, node_id parent, const node_attr& attr) override
    {
        _fill.push_back({id, parent, attr, false});
        if (_fill.size() == batch)
            hand_over();
    }
    void loop(node_id id, node_id other) override
    {
        _fill.push_back({id, other, {}, true});
        if (_fill.size() == batch)
            hand_over();
    }

    // Writes the lines still held; rethrows the first failure of the formatting.
    void finish()
    {
        hand_over();
        stop();
        if (_error)
            std::rethrow_exception(_error);
    }

private:
    struct line {
        node_id id;
        node_id other; // the parent of a node, the other end of a loop
        node_attr attr;
        bool loop;
    };
    static constexpr std::size_t batch = 8192;

    void hand_over()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _cv.wait(lock, [this] { return !_busy; });
        if (_error)
            std::rethrow_exception(_error);
        std::swap(_fill, _work);
        _busy = !_work.empty();
        _cv.notify_all();
        lock.unlock();
        _fill.clear();
    }

    void stop() noexcept
    {
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _cv.wait(lock, [this] { return !_busy; });
            _stop = true;
            _cv.notify_all();
        }
        if (_thread.joinable())
            _thread.join();
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _cv.wait(lock, [this] { return _busy || _stop; });
            if (!_busy)
                return;
            // hand_over leaves _work alone while _busy is set.
            lock.unlock();
            std::exception_ptr error;
            try {
                for (const line& l : _work) {
                    if (l.loop)
                        _out.loop(l.id, l.other);
                    else
                        _out.node(l.id, l.other, l.attr);
                }
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            if (error && !_error)
                _error = error;
            _busy = false;
            _cv.notify_all();
        }
    }

    swc_output& _out;
    std::vector<line> _fill; // the walk's
    std::vector<line> _work; // the formatting thread's while _busy
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _busy = false;
    bool _stop = false;
    std::exception_ptr _error;
    std::thread _thread;
};

} // namespace

void write_swc(edge_model& m, const swc_target& t)
{
    output_file file(t.path, t.gzip);
    std::ostream os(&file.buf());
    swc_output out(os);
    out.header();
    out.comment(t.comment.c_str());
    {
        edge_model::reader rd(m);
        {
            format_behind sink(out);
            traverse(m, sink);
            sink.finish();
        }
        for (const auto& p : sorted_props(m))
            out.annot(p.node, p.key->c_str(), p.value->c_str());
    }
    os.flush();
    if (!os)
        throw std::ios_base::failure("failed to write node",
                                     std::make_error_code(std::io_errc::stream));
    file.commit();
}

} // namespace vorn::exporter
