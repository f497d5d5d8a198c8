// A conversion as a running service: the work directory's state, the HTTPS client and the stop
// signal put together around the scheduler, and the way a run ends.
#include "convert/conversion-helper.hh"
#include "convert/https-link.hh"
#include "convert/plugin-runner.hh"
#include "vorn/print.hh"
#include "vorn/stop-signal.hh"

#include <iostream>
#include <stdexcept>

namespace vorn::convert {

void resume_conversion(const std::filesystem::path& workdir,
                       const std::optional<std::filesystem::path>& tiled, unsigned jobs,
                       std::uint64_t cache_bytes, ServerArgs server, cube_enc_opts enc)
{
    print("cache budget: ", cache_bytes, " bytes");
    bool plugin = false;
    {
        auto h = std::make_unique<conversion_helper>(tiled, jobs);
        h->server = server;
        h->enc = std::move(enc);
        h->load_state(workdir, std::cerr);
        plugin = !h->state.plugin.empty();
        if (!plugin) {
            h->cache = std::make_shared<cache_helper>(cache_bytes);
            // Destroyed before the conversion: its completions refer to the conversion's tables.
            https_link link(h->io, h->server);
            h->link = &link;
            h->upload_downsample = [c = h.get()] { c->upload_overviews(); };

            stop_signal stop;
            h->stop_level = &stop.stop_state;
            // A graceful stop changes only what the scheduler admits: the I/O context runs out
            // of work once the last needed cube is uploaded. A forced one stops it at once.
            stop.cb = [c = h.get()](int level) {
                boost::asio::post(c->io, [c, level] {
                    if (level > 1)
                        c->io.stop();
                });
            };
            boost::asio::post(h->io, [c = h.get()] {
                if (!c->state.log.token.empty())
                    return c->schedule();
                std::cerr << "upload catalog ..." << std::flush;
                c->upload_catalog();
            });
            stop.start();
            try {
                h->io.run();
            } catch (...) {
                // The pools end in the conversion's destructor; what they still had to do is
                // dropped, and the downsampling state stays as last saved.
                stop.stop();
                throw;
            }
            const auto ds_file = workdir / "downsample";
            h->ds->save_downsample(ds_file, false);
            h->join_pools();
            h->ds->save_downsample(ds_file, false);
            stop.stop();
            return;
        }
    }
    // The plug-in form is read again whole by its own reader, which takes the lock anew.
    resume_conversion_plugin(workdir, jobs, cache_bytes, server);
}

} // namespace vorn::convert
