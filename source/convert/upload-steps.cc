// The uploads of a TIFF conversion that are not cubes: the catalog, whose answer is the token the
// state file keeps, and the two overview volumes, sent again whenever they have progressed.
#include "convert/catalog-token.hh"
#include "convert/catalog-writer.hh"
#include "convert/conversion-helper.hh"
#include "convert/pool-work.hh"
#include "convert/savewebm.hh"
#include "vorn/url-segment.hh"

#include <future>
#include <iostream>
#include <stdexcept>

namespace vorn::convert {

void conversion_helper::upload_catalog()
{
    catalog_values v;
    v.sizes = state.sizes;
    v.cube_size = state.cube_size;
    v.resolution = state.resolution;
    for (std::size_t i = 0; i < 3; ++i)
        v.factors[i] = state.factors[i];
    v.ds_sizes = state.ds_sizes();
    v.mean_volume = true;
    run_on(io, main_pool, [this, v]() mutable {
        v.max_value = ds->max_value();
        boost::asio::post(io, [this, catalog = write_catalog(v)]() mutable {
            // The repository id names the project; the password never enters a target.
            const std::string target =
                api_target("catalog/" + server.repo + "/" + url_path_segment(server.repo));
            link->put(target, std::move(catalog), [this](unsigned status, mem_file body) {
                std::string token = mem_file_text(body);
                if (status != 200)
                    throw std::runtime_error(token);
                check_token(token);
                file->append("token " + token + "\n", true);
                state.log.token = std::move(token);
                std::cerr << "   DONE\n" << std::flush;
                schedule();
            });
        });
    });
}

void conversion_helper::upload_overviews()
{
    std::cerr << "upload downsample ..." << std::flush;
    busy_pool += 2;
    // Each volume's upload: nothing to send when it has not progressed since the accepted one.
    auto upload = [this](const char* name, std::uint64_t version, mem_file webm) {
        --busy_pool;
        if (webm.size() == 0) {
            schedule();
            return;
        }
        link->put(api_target("data/" + server.repo + "/ch00-" + name + ".webm"), std::move(webm),
                  [this, name, version](unsigned status, mem_file body) {
                      if (status != 200)
                          throw std::runtime_error(mem_file_text(body));
                      file->append("downsample-ready " + std::to_string(version) + ":" + name +
                                   "\n");
                      (name[0] == 'm' ? state.log.mip_count : state.log.avg_count) = version;
                      std::cerr << "   DONE\n" << std::flush;
                  });
        schedule();
    };
    const std::uint64_t mip_done = state.log.mip_count, avg_done = state.log.avg_count;
    run_on(io, main_pool, [this, upload, mip_done, avg_done] {
        auto mean = std::make_shared<std::promise<std::vector<std::uint16_t>>>();
        auto version = std::make_shared<std::promise<std::uint64_t>>();
        // The mean volume is encoded beside the maximum-intensity one, on a task of its own;
        // it waits for the samples, which come before the maximum's encoding starts, and then
        // for the version the volumes were taken at.
        run_on(io, main_pool,
               [this, upload, samples = mean->get_future(), v = version->get_future()]() mutable {
                   std::vector<std::uint16_t> avg = samples.get();
                   mem_file webm;
                   if (!avg.empty()) {
                       const std::uint64_t plane = std::uint64_t{ds->out_width} * ds->out_height;
                       cube_enc_opts opts = enc;
                       opts.threads = 2;
                       webm = savewebm_mem<unsigned short>(
                           avg.data(), ds->out_width, ds->out_height,
                           static_cast<std::uint32_t>(avg.size() / plane), opts);
                   }
                   const std::uint64_t n = v.get();
                   boost::asio::post(io, [upload, n, webm = std::move(webm)]() mutable {
                       upload("avg", n, std::move(webm));
                   });
               });
        auto [n, mip] = ds->encode_volumes(*mean, enc, mip_done, avg_done, 0);
        version->set_value(n);
        boost::asio::post(io, [upload, n = n, mip = std::move(mip)]() mutable {
            upload("mip", n, std::move(mip));
        });
    });
}

} // namespace vorn::convert
