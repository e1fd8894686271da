// TCP sockets of the tests on 127.0.0.1, on ports the kernel picks.
#ifndef VR_TEST_LOOPBACK_H
#define VR_TEST_LOOPBACK_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vrtest {

// A TCP socket bound to 127.0.0.1 on a free port, given in *port.
inline int loopback_bound(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// The same, listening.
inline int loopback_listener(uint16_t *port, int backlog)
{
    int fd = loopback_bound(port);
    EXPECT_EQ(listen(fd, backlog), 0);
    return fd;
}

// A port of 127.0.0.1 that was just bound and released: free to bind, and
// a connection to it is refused.
inline uint16_t loopback_free_port()
{
    uint16_t port = 0;
    close(loopback_bound(&port));
    return port;
}

} // namespace vrtest

#endif
