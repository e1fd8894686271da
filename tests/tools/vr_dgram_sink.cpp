// Stands in for a local datagram service in the system tests (systemd's
// notification socket, /dev/log): binds a datagram socket at PATH and
// prints each message it receives as one line (line ends inside a message
// become spaces), flushed at once. Descriptors passed along (a barrier)
// are closed, which answers the barrier.
//   vr_dgram_sink PATH
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 2 || strlen(argv[1]) >= sizeof(sockaddr_un::sun_path)) {
        fputs("usage: vr_dgram_sink PATH\n", stderr);
        return 2;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, argv[1]);
    unlink(argv[1]);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        perror("vr_dgram_sink");
        return 1;
    }
    // Senders pass credentials; take them so the kernel attaches nothing
    // unexpected to the descriptor count below.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    puts("listening");
    fflush(stdout);
    for (;;) {
        char buf[4096];
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 16) + CMSG_SPACE(sizeof(ucred))];
        iovec iov = {buf, sizeof(buf) - 1};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl;
        msg.msg_controllen = sizeof(ctl);
        ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0)
            continue;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                close(passed);
            }
        }
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] == '\n' || buf[i] == '\0')
                buf[i] = ' ';
        buf[n] = '\0';
        puts(buf);
        fflush(stdout);
    }
}
