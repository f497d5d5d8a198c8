// Makers of the concrete cube loaders, one per file format; make_cube_loader chooses among
// them by the file name.
#pragma once

#include "vorn/cube-loader.hh"

#include <memory>

namespace vorn {

std::unique_ptr<cube_loader> make_nrrd_loader(Streambuf& file);
std::unique_ptr<cube_loader> make_tiff_loader(Streambuf& file);
std::unique_ptr<cube_loader> make_v3d_loader(Streambuf& file, bool packed);
std::unique_ptr<cube_loader> make_webm_loader(Streambuf& file);
std::unique_ptr<cube_loader> make_hevc_loader(Streambuf& file);

} // namespace vorn
