// The environment of a client benchmark without a display: Qt's minimal platform, the model
// cache under a directory of the benchmark's, and the server's certificate trusted through the
// default store.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace vorn::bench {

inline void offscreen_session_environment(const std::filesystem::path& cache_dir,
                                          const std::filesystem::path& certificate)
{
    ::setenv("QT_QPA_PLATFORM", "minimal", 1);
    ::setenv("QT_NO_GLIB", "1", 1);
    ::setenv("XDG_CACHE_HOME", cache_dir.c_str(), 1);
    ::setenv("SSL_CERT_FILE", certificate.c_str(), 1);
}

} // namespace vorn::bench
