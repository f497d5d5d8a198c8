// A conversion read through an image-loader plug-in as a running service: the catalog and the
// plug-in's own overview volume go up first, then the plug-in scheduler makes the cubes.
#include "convert/plugin-runner.hh"

#include "convert/catalog-token.hh"
#include "convert/catalog-writer.hh"
#include "convert/https-link.hh"
#include "convert/plugin-conversion.hh"
#include "convert/plugin-scheduler.hh"
#include "convert/pool-work.hh"
#include "convert/savewebm.hh"
#include "vorn/stop-signal.hh"
#include "vorn/url-segment.hh"

#include <iostream>
#include <stdexcept>

namespace vorn::convert {

namespace {

// The run's steps before the scheduler takes over.
struct plugin_start {
    // References to locals of resume_conversion_plugin. The handlers below capture this, so the
    // object has to outlive both io.run() and the joining of the pool.
    conversion_helper2& h;
    plugin_scheduler& s;
    const ServerArgs& server;

    // Builds the catalog on the pool and sends it from io's thread. The token in the reply is
    // logged once it has passed check_token; a run that ends earlier finds no token in its log and
    // uploads the catalog again.
    void upload_catalog()
    {
        catalog_values v;
        v.sizes = h.state.sizes;
        v.cube_size = h.state.cube_size;
        v.resolution = h.state.resolution;
        v.factors = h.state.factors;
        v.ds_sizes = h.ds_sizes;
        v.max_value = h.ds_max;
        v.mean_volume = false;
        // v is captured by value because this method returns before the pool gets to the work.
        run_on(s.io, s.pool, [this, v] {
            boost::asio::post(s.io, [this, catalog = write_catalog(v)]() mutable {
                const std::string target =
                    "/api/catalog/" + server.repo + "/" + url_path_segment(server.repo);
                s.link->put(target, std::move(catalog), [this](unsigned status, mem_file body) {
                    std::string token = mem_file_text(body);
                    if (status != 200)
                        throw std::runtime_error(token);
                    check_token(token);
                    // The log line goes out before the next step starts, so a resumed run can
                    // continue with the downsampled volume.
                    h.file->append("token " + token + "\n");
                    h.state.log.token = std::move(token);
                    std::cerr << "   DONE\n" << std::flush;
                    upload_downsample();
                });
            });
        });
    }

    // Follows the catalog, or starts the run when the log already has a token. Encoding happens on
    // the pool and the upload on io's thread; cubes are scheduled after the server has accepted
    // the volume.
    void upload_downsample()
    {
        std::cerr << "upload downsample ..." << std::flush;
        run_on(s.io, s.pool, [this] {
            const auto [w, hh, d] = h.ds_sizes;
            mem_file webm =
                h.state.bps == 8
                    ? savewebm_mem<unsigned char>(h.ds_volume.data(), w, hh, d, {})
                    : savewebm_mem<unsigned short>(
                          reinterpret_cast<unsigned short*>(h.ds_volume.data()), w, hh, d, {});
            boost::asio::post(s.io, [this, webm = std::move(webm)]() mutable {
                s.link->put("/api/data/" + server.repo + "/ch00-mip.webm", std::move(webm),
                            [this](unsigned status, mem_file body) {
                                if (status != 200)
                                    throw std::runtime_error(mem_file_text(body));
                                h.file->append("downsample-ready 1\n");
                                h.state.log.mip_count = 1;
                                std::cerr << "   DONE\n" << std::flush;
                                s.schedule();
                            });
            });
        });
    }
};

} // namespace

void resume_conversion_plugin(const std::filesystem::path& workdir, unsigned jobs,
                              std::uint64_t cache_bytes, const ServerArgs& server)
{
    conversion_helper2 h;
    h.load_state(workdir, std::cerr);

    boost::asio::io_context io{1};
    // The pool does not exist yet, so io's own executor fills the place until s.pool is set below.
    plugin_scheduler s(io, io.get_executor(), jobs);
    s.geometry = {h.state.sizes, h.state.cube_size, h.block_sizes,
                  static_cast<unsigned>(h.state.bps / 8)};
    // A plain pointer: h owns the module and is declared before the scheduler, so it is destroyed
    // after it.
    s.source = h.module.get();
    s.cache = std::make_shared<cache_helper>(cache_bytes);
    s.log = h.file.get();
    s.repo = server.repo;
    // Needs the geometry and the log set above, because replaying the entries computes neighbours
    // and dereferences s.log.
    s.apply_log(h.state.log);
    // Declared after the scheduler, so that its work ends before the tables it uses go.
    boost::asio::thread_pool pool(std::max(1u, jobs));
    s.pool = pool.get_executor();
    https_link link(io, server);
    s.link = &link;

    stop_signal stop;
    s.stop_level = &stop.stop_state;
    // Level 1 needs no action here, since schedule() reads the level itself and then starts needed
    // cubes only. Level 2 stops io without waiting for outstanding handlers.
    stop.cb = [&io](int level) {
        boost::asio::post(io, [&io, level] {
            if (level > 1)
                io.stop();
        });
    };
    plugin_start start{h, s, server};
    // Continues at the first step the log does not show as done: no token means the catalog, a
    // token without a volume means the volume, and both mean cubes. Posting it makes the first
    // step run inside io.run(), where the catch below covers it.
    boost::asio::post(io, [&] {
        if (h.state.log.token.empty()) {
            std::cerr << "upload catalog ..." << std::flush;
            start.upload_catalog();
        } else if (h.state.log.mip_count == 0) {
            start.upload_downsample();
        } else {
            s.schedule();
        }
    });
    stop.start();
    try {
        io.run();
    } catch (...) {
        stop.stop();
        // Drops work that has not started and waits for what is running, because that work refers
        // to locals destroyed when the exception leaves.
        pool.stop();
        pool.join();
        throw;
    }
    // Without a preceding stop(), join() lets queued work finish. After an early stop of io, the
    // results it posts are no longer handled.
    pool.join();
    stop.stop();
}

} // namespace vorn::convert
