// GoogleTest-free helpers of the programs that talk to a server on loopback (tests and
// benchmarks): ports, and plain TCP connections to them.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn::test {

inline sockaddr_in loopback_addr(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A port on 127.0.0.1, bound and never listened on: connections to it are refused while the
// object lives.
class refused_port {
public:
    refused_port() : _fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in a = loopback_addr(0);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
        _port = ntohs(a.sin_port);
    }
    ~refused_port() { ::close(_fd); }
    refused_port(const refused_port&) = delete;
    refused_port& operator=(const refused_port&) = delete;

    std::uint16_t port() const { return _port; }

private:
    int _fd;
    std::uint16_t _port = 0;
};

// A port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_port()
{
    return refused_port().port();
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

} // namespace vorn::test
