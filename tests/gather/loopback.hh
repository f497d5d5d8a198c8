// GoogleTest-free helpers of the programs that run a server on loopback (the server tests and
// the server benchmarks): a free port, plain TCP connections to it, a throw-away certificate, a
// password hash in the accounts file's text form, a commit body as a memory file, and the
// server process's memory.
#pragma once

#include "vorn/mem-file.hh"
#include "vorn/utility.hh"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn::test {

inline std::string hex16(const std::array<unsigned char, 16>& b)
{
    std::string s(2 * b.size(), '0');
    dump_binary(s.data(), b.data(), static_cast<int>(b.size()));
    return s;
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

inline sockaddr_in loopback_addr(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A blocking TCP connection to 127.0.0.1:port; -1 when it is refused.
inline int tcp_connect(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_addr(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when something accepts connections on 127.0.0.1:port.
inline bool accepts(std::uint16_t port)
{
    int fd = tcp_connect(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// A self-signed certificate for localhost and 127.0.0.1 with its key, as "certificate" and
// "private.key" in dir.
inline void make_certificate(const std::filesystem::path& dir)
{
    std::string cmd = "cd '" + dir.string() +
                      "' && openssl req -x509 -newkey ec -pkeyopt "
                      "ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
                      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout private.key "
                      "-out certificate 2>/dev/null";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("openssl req failed");
}

inline mem_file file_of(const std::string& bytes)
{
    mutable_mem_file f;
    for (std::size_t off = 0; off < bytes.size();) {
        auto room = f.map_tail();
        std::size_t n = std::min(room.size(), bytes.size() - off);
        std::memcpy(room.data(), bytes.data() + off, n);
        f.commit(n);
        off += n;
    }
    return mem_file(std::move(f));
}

// A field of a process's status file in kB (VmRSS, VmHWM); -1 when it cannot be read.
inline long status_kb(pid_t pid, const char* key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

} // namespace vorn::test
