// GoogleTest-free helpers of the programs that run a server on loopback (the server tests and
// the server benchmarks): a free port, a password hash in the accounts file's text form, and a
// commit body as a memory file.
#pragma once

#include "vorn/mem-file.hh"
#include "vorn/utility.hh"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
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

} // namespace vorn::test
