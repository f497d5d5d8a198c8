// Load jobs of the cube builder (run on its load thread).
#pragma once

#include "cube-builder-priv.hh"

#include <memory>

namespace vorn {

// A region job: the region's free parts and one downloader for all their files.
std::unique_ptr<LoadData> setup_job_big(cube_builder_PRIV* priv, const LoadRequest& r);
// A whole-file job. Throws std::runtime_error "Asertion failed!" unless counts are (1, 1, 1).
std::unique_ptr<LoadData> setup_job_small(cube_builder_PRIV* priv, const LoadRequest& r);
// One step: decodes the next finished file, or after the downloads fails the parts nobody
// loaded. True when a file or the end of the downloads was handled.
bool run_job(cube_builder_PRIV* priv, LoadData& job);

} // namespace vorn
