// Helpers of the benchmarks that run a server: a scratch data directory with a throw-away
// certificate, account and project lines, and commits stored straight into a model; the port
// and memory-file helpers are the server tests' own.
#pragma once

#include "gather/hashing.hh"
#include "gather/model.hh"
#include "loopback.hh"
#include "vorn/mem-file.hh"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace vorn_bench {

using vorn::test::file_of;
using vorn::test::free_port;
using vorn::test::hex16;

// A line of the "accounts" or "projects" file, with the password's hash.
inline std::string entry_line(const std::string& name, unsigned tier, const std::string& password)
{
    return name + ":" + std::to_string(tier) + ":" + hex16(vorn::hash_password(password)) +
           ":bench\n";
}

// A new data directory under /tmp: a self-signed certificate for localhost and 127.0.0.1 with
// its key, and the sub-directories the server expects.
inline std::filesystem::path make_data_dir(const std::string& name)
{
    std::string tmpl = "/tmp/vorn-" + name + "-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    std::filesystem::path dir = tmpl;
    std::string cmd = "cd '" + dir.string() +
                      "' && openssl req -x509 -newkey ec -pkeyopt "
                      "ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
                      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout private.key "
                      "-out certificate 2>/dev/null";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("openssl req failed");
    for (const char* sub : {"ACL", "REPO", "DATA", "STATE"})
        std::filesystem::create_directories(dir / sub);
    return dir;
}

// Stores an add_edge_ commit through the model's own commit path (set-up, not measured).
inline void store_edge(vorn::gather_model& m, const std::string& body)
{
    vorn::gather_model::pending_commit pc(
        m, static_cast<std::uint16_t>(vorn::delta_type::add_edge_), file_of(body));
    if (!m.prepare(pc).first)
        std::abort();
    vorn::commit_history h;
    h._base = m.num_commits();
    m.apply(pc, "bench", h);
}

} // namespace vorn_bench
