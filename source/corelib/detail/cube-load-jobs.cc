// Load jobs of the cube builder: their creation, the wait for their downloads, and the decoding
// of each file straight into its place in the assembled cube.
#include "cube-load-jobs.hh"

#include "vorn/cube-loader.hh"
#include "vorn/print.hh"

#include <cstring>
#include <stdexcept>

namespace vorn {

namespace {

// Marks every free part of the region failed (M held): its files cannot be fetched at all.
void fail_free_parts(CubeDataRegistry& reg, LoadData& job)
{
    // Parts that are loading or finished belong to other jobs and are left alone. The counts are
    // raised by hand because finish_part would lock M again and accepts only Loading parts.
    for (int& st : job.data->states) {
        if (st == CubeData::Free) {
            st = CubeData::Failed;
            ++job.data->done;
            ++job.data->failed;
        }
    }
    job.urls.clear();
    job.parts.clear();
    // Without a downloader, run_job returns false at once for this job.
    job.dl.reset();
    reg.CV.notify_all();
}

// Decodes the file of download index `index` into the job's cube; part state 1 → 2 or 3.
void decode_part(CubeDataRegistry& reg, LoadData& job, int index, Streambuf& file)
{
    const LoadData::Part& part = job.parts[index];
    const std::string& name = job.urls[index];
    CubeData& data = *job.data;
    // A std::exception thrown in here ends as a failed part; were the part left Loading, jobs
    // waiting for it would not wake until their builder stops.
    try {
        std::unique_ptr<cube_loader> loader = make_cube_loader(name, file);
        if (!loader)
            throw std::runtime_error("Cannot read file: " + name);
        cube_type type = loader->type();
        if (!is_common_cube_type(type))
            throw std::runtime_error("Voxel type not supported");
        const auto& sizes = loader->sizes();
        // A file larger than its place would write into its neighbours' voxels.
        if (job.big)
            for (int i = 0; i < 3; ++i)
                if (sizes[i] > job.cube_size[i])
                    throw std::runtime_error("Cube file larger than the region's cube size");
        vorn::cube target;
        {
            // Whichever part is decoded first allocates the cube for all of them. Allocation and
            // zeroing happen in one hold of M, so no other part can write voxels that the memset
            // would then wipe.
            std::lock_guard lk(reg.M);
            if (!data.cube) {
                std::array<unsigned, 3> dims = sizes;
                if (job.big)
                    for (int i = 0; i < 3; ++i)
                        dims[i] = job.counts[i] * job.cube_size[i];
                print("alloc: ", dims[0], ":", dims[1], ":", dims[2]);
                try {
                    data.cube = vorn::cube(type, dims);
                } catch (const std::exception&) {
                    throw std::runtime_error("Failed to alloc cube memory");
                }
                // Where no file writes (failed parts, files smaller than their place, the row
                // padding) the cube holds zeros.
                cube_view v = data.cube.view();
                std::memset(v.data(), 0, v.zstride() * v.depth());
            } else if (data.cube.view().type() != type) {
                throw std::runtime_error("Voxel type differs from the region's");
            }
            target = data.cube;
        }
        // The voxels are written without M, so other jobs can decode their parts meanwhile; the
        // Loading state reserves this part's place for this job.
        cube_view v = target.view();
        char* dst = v.data();
        if (job.big) {
            const auto& cs = job.cube_size;
            // Counts whole rows first, then voxels along x. With cube_size 64 and counts 2 on each
            // axis the height is 128, so part (1, 1, 1) starts 128 * 64 + 64 = 8256 rows and 64
            // voxels into the cube.
            dst += v.ystride() * (std::uint64_t{v.height()} * part.iz * cs[2] +
                                  std::uint64_t{part.iy} * cs[1]) +
                   std::uint64_t{part.ix} * cs[0] * voxel_bytes(type);
        }
        loader->load(dst, v.ystride(), v.zstride());
        reg.finish_part(data, part.k, true);
    } catch (const std::exception& e) {
        if (job.big)
            print("Failed to load image: ", name);
        else
            print("Failed to load image: ", name, e.what());
        reg.finish_part(data, part.k, false);
    }
}

} // namespace

// Only the parts that are Free now get a URL, and they stay Free until their file arrives. Two
// jobs may therefore download the same file; the first to claim the part in run_job decodes it.
std::unique_ptr<LoadData> setup_job_big(cube_builder_PRIV* priv, const LoadRequest& r)
{
    print("setupJobRemoteBig");
    CubeDataRegistry& reg = *priv->registry;
    auto job = std::make_unique<LoadData>(r);
    // Must come before the lock below, since get_or_create takes M itself.
    job->data = reg.get_or_create(r.location, r.offset, r.cube_count());
    std::lock_guard lk(reg.M);
    try {
        // k runs with x fastest and advances for skipped parts too: with counts (2, 2, 1), part
        // (1, 1, 0) has k = 3.
        std::uint32_t k = 0;
        for (std::uint32_t iz = 0; iz < r.counts[2]; ++iz)
            for (std::uint32_t iy = 0; iy < r.counts[1]; ++iy)
                for (std::uint32_t ix = 0; ix < r.counts[0]; ++ix, ++k) {
                    if (job->data->states[k] != CubeData::Free)
                        continue;
                    std::string name =
                        pattern_subst(r.location, {r.offset[0] + ix * r.cube_size[0],
                                                   r.offset[1] + iy * r.cube_size[1],
                                                   r.offset[2] + iz * r.cube_size[2]});
                    print("loc: ", name);
                    // urls and parts grow together, because a download index is used to look up
                    // both.
                    job->urls.push_back(std::move(name));
                    job->parts.push_back({k, ix, iy, iz});
                }
        if (!job->urls.empty())
            job->dl = std::make_unique<downloader>(priv->executor, job->urls);
    } catch (const std::exception& e) {
        // A malformed pattern or file name fails the region's parts instead of the builder.
        print("Cannot fetch the region: ", e.what());
        fail_free_parts(reg, *job);
    }
    return job;
}

std::unique_ptr<LoadData> setup_job_small(cube_builder_PRIV* priv, const LoadRequest& r)
{
    print("setupJobRemoteSmall");
    if (r.counts != std::array<std::uint32_t, 3>{1, 1, 1})
        throw std::runtime_error("Asertion failed!");
    CubeDataRegistry& reg = *priv->registry;
    auto job = std::make_unique<LoadData>(r);
    // The request's own offset plays no role here: whole-file jobs share their data by location
    // alone, under a zero offset and a single part.
    job->data = reg.get_or_create(r.location, {0, 0, 0}, 1);
    std::lock_guard lk(reg.M);
    if (job->data->states[0] == CubeData::Free) {
        job->urls = {r.location};
        job->parts = {{0, 0, 0, 0}};
        try {
            job->dl = std::make_unique<downloader>(priv->executor, std::string(r.location));
        } catch (const std::exception& e) {
            print("Cannot fetch the file: ", e.what());
            fail_free_parts(reg, *job);
        }
    }
    return job;
}

// wait_state steers the calls: 0 waits for the downloader first, 1 and -1 take files without
// waiting, and -2 is final and returns index -1, which run_job reads as the end of the downloads.
// Needs a non-null dl.
std::pair<std::unique_ptr<Streambuf>, int> LoadData::waitForFile(cube_builder_PRIV* priv)
{
    if (wait_state == -2)
        return {nullptr, -1};
    if (wait_state == 0) {
        auto s = std::make_shared<WaitSlot>();
        {
            // The slot is published before stopping is checked, both under slot_mutex, so a stop
            // requested before the slot existed still ends this wait.
            std::lock_guard lk(priv->slot_mutex);
            priv->slot = s;
            if (priv->stopping.load())
                s->cancelled = true;
        }
        // The handler owns a share of the slot, so it can still run after a cancelled wait has
        // returned.
        dl->async_wait([s](std::error_code ec, int progress) {
            std::lock_guard lk(s->m);
            s->done = true;
            s->ec = ec;
            s->progress = progress;
            s->cv.notify_all();
        });
        bool done;
        std::error_code ec;
        int progress;
        {
            std::unique_lock lk(s->m);
            // If the wait is both done and cancelled, done wins and its result is used.
            s->cv.wait(lk, [&] { return s->done || s->cancelled; });
            done = s->done;
            ec = s->ec;
            progress = s->progress;
        }
        {
            std::lock_guard lk(priv->slot_mutex);
            priv->slot.reset();
        }
        if (!done) {
            // The builder is going away.
            wait_state = -2;
            return {nullptr, -1};
        }
        if (ec) {
            print(1, "error wait: ", ec.message());
            wait_state = -2;
            return {nullptr, -1};
        }
        wait_state = progress == 1001 ? -1 : 1;
    }
    auto [file, index] = dl->get();
    if (file)
        return {std::move(file), index};
    // No file was ready: 1 falls to 0, so the next call waits again, while -1 falls to -2 and ends
    // the job.
    --wait_state;
    if (wait_state == -2)
        return {nullptr, -1};
    return {nullptr, index};
}

bool run_job(cube_builder_PRIV* priv, LoadData& job)
{
    if (!job.dl)
        return false;
    CubeDataRegistry& reg = *priv->registry;
    CubeData& data = *job.data;
    // Tested with M held. Including stopping lets a builder that is going away leave a wait for
    // another job's part.
    auto not_loading = [&](std::size_t k) {
        return [&data, &priv, k] {
            return data.states[k] != CubeData::Loading || priv->stopping.load();
        };
    };
    auto [file, index] = job.waitForFile(priv);
    if (file) {
        std::uint32_t k = job.parts[index].k;
        {
            // The check for Free and the change to Loading share one hold of M, so just one job
            // can claim the part.
            std::unique_lock lk(reg.M);
            int st = data.states[k];
            if (st != CubeData::Free) {
                // Another job has this part: wait for it, and drop this copy of the file.
                if (st == CubeData::Loading)
                    reg.CV.wait(lk, not_loading(k));
                return true;
            }
            data.states[k] = CubeData::Loading;
        }
        // Called with M released, as decode_part locks it again.
        decode_part(reg, job, index, *file);
        return true;
    }
    if (index >= 0)
        return false;
    // The downloads are over: every part that nobody loaded fails; those being loaded by other
    // jobs are waited for.
    for (std::size_t k = 0; k < data.states.size(); ++k) {
        std::unique_lock lk(reg.M);
        if (data.states[k] == CubeData::Free) {
            // finish_part counts only parts in Loading and locks M itself, hence the detour
            // through Loading and the unlock before the call. No other job can claim the part in
            // between.
            data.states[k] = CubeData::Loading;
            lk.unlock();
            reg.finish_part(data, k, false);
        } else if (data.states[k] == CubeData::Loading) {
            reg.CV.wait(lk, not_loading(k));
        }
    }
    return true;
}

} // namespace vorn
