// The encoder options of vorn-convert, filled from its command line and passed by value to
// every encoding. An absent member leaves the encoder's own default.
#pragma once

#include <optional>
#include <string>

namespace vorn::convert {

struct cube_enc_opts {
    std::optional<int> cq_level;
    std::optional<int> cpu_used;
    std::optional<int> threads;
    std::optional<int> passes;
    // The command line of an external encoder; when present, cubes are encoded by it.
    std::optional<std::string> filter;
};

} // namespace vorn::convert
