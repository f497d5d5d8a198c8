// Helpers of the benchmarks that run a server: a scratch data directory with a throw-away
// certificate, account and project lines, commit bodies as memory files, commits stored straight
// into a model, and a free port.
#pragma once

#include "gather/hashing.hh"
#include "gather/model.hh"
#include "vorn/mem-file.hh"

#include <arpa/inet.h>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn_bench {

inline std::string hex16(const std::array<unsigned char, 16>& b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b)
        s += {d[c >> 4], d[c & 15]};
    return s;
}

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

inline vorn::mem_file file_of(const std::string& s)
{
    vorn::mutable_mem_file f;
    for (std::size_t off = 0; off < s.size();) {
        auto room = f.map_tail();
        std::size_t n = std::min(room.size(), s.size() - off);
        std::memcpy(room.data(), s.data() + off, n);
        f.commit(n);
        off += n;
    }
    return vorn::mem_file(std::move(f));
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

// A port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

} // namespace vorn_bench
