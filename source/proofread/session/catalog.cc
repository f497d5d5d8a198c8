// The catalog of the proofreading session: its channels, each with the inverse of its direction
// and its voxel sizes, and one display range state per channel.
#include "proofread/session/priv.hh"
#include "vorn/client-road.hh"

namespace vorn::proofread {

void Window::PRIV::apply_catalog(mem_file body)
{
    auto channels =
        read_catalog(std::move(body), data_address(_args->host, _args->port, _args->repo), true);
    _channels = std::move(channels);
    _xfunc_states.assign(_channels.size(), {0, 1, 0, 1});
}

} // namespace vorn::proofread
