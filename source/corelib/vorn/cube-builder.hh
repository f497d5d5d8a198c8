// vorn::cube_builder: assembles the image cube that a viewer shows from the cube files of a
// catalog entry.
//
// A caller names a catalog entry and a world position, a voxel offset or nothing (the entry's
// whole file); the builder's load thread downloads the files of that region, decodes each one
// straight into its place in one cube, and queues the result. The caller registers one wait at a
// time with async_wait; it runs on the builder's executor when a result is ready or loading has
// progressed (progress per mille; 1001 when a request has been answered and none is pending),
// and the caller then takes the results with get() until one without a cube comes back.
//
// A builder holds at most one whole-file and one region request; a newer one of a kind replaces
// the older, whose work is dropped. Builders loading the same region at the same time share its
// cube: each file is decoded once.
#pragma once

#include "vorn/asio.hh"
#include "vorn/catalog.hh"
#include "vorn/cube.hh"
#include "vorn/detail/cb-wrapper.hh"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace boost::asio {
class thread_pool;
}

namespace vorn {

class cube_builder_PRIV;

class cube_builder {
public:
    // Called once with (error, progress), or destroyed uncalled.
    struct WaitOp : cb_wrapper_PRIV::add<cb_wrapper_PRIV::uniq, std::error_code, int> {};

    struct Result {
        vorn::cube cube; // empty when a part failed, and in an empty result
        std::uint32_t chan = 0;
        std::array<std::uint32_t, 3> offset{0, 0, 0};
        std::string location;
    };

    // The executor runs the wait operations and the downloads' completions; it must keep
    // running until the destructor has returned. The pool is kept for the builder's life.
    cube_builder(const boost::asio::any_io_executor& executor, boost::asio::thread_pool& pool);
    // Stops the load thread and joins it; a pending wait is destroyed uncalled.
    ~cube_builder();
    cube_builder(const cube_builder&) = delete;
    cube_builder& operator=(const cube_builder&) = delete;

    // A region of 2 (wide: 3) cubes per axis centred on a world position. With cur_offset (the
    // offset of the region the caller holds) nothing is requested while the position is well
    // inside that region or the region would not change. clip cuts the region at the volume's
    // edges; without it the region is shifted inside the volume. True when a request was stored.
    bool build(unsigned chan, const cube_info& info, const std::array<double, 3>& pos, bool wide,
               const std::array<std::uint32_t, 3>* cur_offset, bool clip);
    // A region of 2 (wide: 3) cubes per axis from a voxel offset; cubes that would start beyond
    // the volume are left out.
    void build(unsigned chan, const cube_info& info, const std::array<std::uint32_t, 3>& offset,
               bool wide);
    // The entry's whole file.
    void build(unsigned chan, const cube_info& info);
    // Drops every pending request; their work produces no result.
    void cancel();
    // The voxel box {x0, y0, z0, x1, y1, z1} of the pending region request; false when none.
    bool get_bbox(std::array<std::uint32_t, 6>& bbox);
    // Does nothing: cube downloads use the credentials of the process-wide download service.
    void update_login(std::string&& user, std::string&& password);

    // fn(std::error_code, int) runs on the executor at the next notification (at once when one
    // arrived while no wait was registered). A newer wait replaces an older one, which is
    // destroyed uncalled.
    template <class Fn>
    void async_wait(Fn&& fn)
    {
        do_wait(_p.get(), make_op<WaitOp>([f = std::forward<Fn>(fn)](WaitOp&, std::error_code ec,
                                                                     int progress) mutable {
                    f(ec, progress);
                }));
    }
    static void do_wait(cube_builder_PRIV* priv, std::unique_ptr<WaitOp> op);

    // The oldest queued result, or an empty one.
    Result get()
    {
        if (_has_results->load(std::memory_order_acquire) == 0)
            return {};
        return do_get();
    }
    Result do_get() const;

private:
    std::shared_ptr<cube_builder_PRIV> _p;
    const std::atomic<int>* _has_results;
};

} // namespace vorn
