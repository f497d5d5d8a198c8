// The --hash mode: one line "0x<crc>: <name>" per TIFF file with the checksum of its pixels
// (the one a tiled copy carries in its description).
#pragma once

#include <iosfwd>

namespace vorn::convert {

// Hashes one file: its line on out; for a file without a checksum (unreadable, not 8 or 16
// bits, a failing block) "error: <name>" on err first and the line with 0. False then.
bool hash_tiff(const char* name, std::ostream& out, std::ostream& err);

} // namespace vorn::convert
