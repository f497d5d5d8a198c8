/*
 * Sets up and ends the thread pools of a conversion and restores its state from the work
 * directory. load_state reads the state file, replays its log into the job table, loads the
 * overview accumulator and then records what each slice still needs.
 */
#include "convert/conversion-helper.hh"

#include "convert/prepare-args.hh"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace vorn::convert {

// stop_level first points at the object's own flag, which reads 0 (running), until it is pointed
// elsewhere.
conversion_helper::conversion_helper(std::optional<std::filesystem::path> t, unsigned j)
    : tiled(std::move(t)), jobs(j), stop_level(&_no_stop)
{
    _main_threads.emplace(std::max(1u, jobs));
    _io_threads.emplace(3);
    main_pool = _main_threads->get_executor();
    io_pool = _io_threads->get_executor();
}

conversion_helper::~conversion_helper()
{
    // Work still running on the pools holds pointers into the tables: it ends first, and work
    // not yet started is dropped.
    _io_threads->stop();
    // Both pools are told to stop before either is joined, so neither goes on taking queued work
    // during the other's join.
    _main_threads->stop();
    _io_threads->join();
    _main_threads->join();
}

void conversion_helper::join_pools()
{
    // Without a stop before it, join lets queued work finish, unlike the destructor.
    _io_threads->join();
    _main_threads->join();
}

void conversion_helper::apply_log()
{
    apply_state_log(
        table, state.log, [this](const job_id& id) { add_needed(id, true); },
        [this](const job_id& id) { add_neighbours(id); });
}

void conversion_helper::load_state(const std::filesystem::path& dir, std::ostream& err)
{
    workdir = dir;
    err << "loading state..." << std::flush;
    file = std::make_unique<state_file>(workdir);
    read_tiff_state(file->get(), state, err);
    // For a plug-in state the job table, accumulator and slice queue stay as they were.
    if (!state.plugin.empty())
        return;
    file->at_end();
    apply_log();

    const auto [W, H, D] = state.sizes;
    // This local hides the member of the same name, hence this->ds below.
    const auto ds = state.ds_sizes();
    // Depths between the two widths use the wider type: 12 bits are held as unsigned short.
    if (state.bps <= 8)
        this->ds = make_dshelper<unsigned char>();
    else if (state.bps <= 16)
        this->ds = make_dshelper<unsigned short>();
    else
        throw std::runtime_error("unsuported bps");
    this->ds->width = W;
    this->ds->height = H;
    this->ds->channels = state.spp;
    this->ds->fx = state.factors[0];
    this->ds->fy = state.factors[1];
    this->ds->fz = state.factors[2];
    this->ds->out_width = ds[0];
    this->ds->out_height = ds[1];
    this->ds->_initialized = true;
    this->ds->load_downsample(workdir / "downsample", D);

    sweep_limit = 3;
    // atoi gives 0 for text that is no number, which switches the sweeps off.
    if (const char* v = std::getenv("VORN_SWEEP"))
        sweep_limit = std::atoi(v);
    ds_saved = std::chrono::steady_clock::now();

    for (std::uint32_t z = 0; z < D; ++z) {
        slice_queue.push_back(z);
        int need = 0;
        auto& slice = state.slices[z];
        // Slices without a file have no tiled copy to look for.
        if (tiled && !is_blank_slice(slice.name)) {
            // An existing copy is used even if the input is gone; with neither file, loading
            // fails.
            auto copy = tiled_copy_path(*tiled, slice.name, slice.page);
            if (std::filesystem::exists(copy))
                slice.tiled = copy;
            else if (std::filesystem::exists(slice.name))
                need = 100;
            else
                throw std::runtime_error("file missing");
        }
        if (!this->ds->slice_complete(z))
            need += 1;
        // Only slices with something left to do get an entry, while the queue holds every slice.
        if (need)
            slice_need[z] = need;
    }
    std::random_device rd;
    std::mt19937 rng(rd());
    std::shuffle(slice_queue.begin(), slice_queue.end(), rng);
    err << "  DONE\n";
}

} // namespace vorn::convert
