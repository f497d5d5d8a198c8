// Cube jobs of a conversion and their names, which appear in the state file, in the server's
// pending list and in the upload paths: "ch00webm/z00000256/y00001024.x00000512.webm" for a
// cube, "ch00-mip.webm" and "ch00-avg.webm" for the overview volumes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::convert {

enum class job_kind : std::uint8_t { cube, mip, avg };

struct job_id {
    std::uint32_t x = 0, y = 0, z = 0; // the cube's first voxel
    std::uint32_t channel = 0;
    job_kind kind = job_kind::cube;

    bool operator==(const job_id&) const = default;
};

std::string job_name(const job_id& id);

// True when text is exactly the name of a job, which is then stored in id. Any other text,
// also one that differs only in padding or extra characters, is refused.
bool parse_job_name(std::string_view text, job_id& id);

} // namespace vorn::convert
