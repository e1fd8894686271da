// The IPv4/TCP segments of an Ethernet capture (classic pcap file), for the
// test tools that replay what a capture holds.
#ifndef VR_TEST_PCAP_TCP_H
#define VR_TEST_PCAP_TCP_H

#include "file_io.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vrtest {

struct tcp4_segment {
    const uint8_t *ip;  // IPv4 header
    size_t tot;         // IPv4 total length
    const uint8_t *tcp; // TCP header
    size_t thl;         // TCP header length
};

// Calls fn(segment) for every IPv4 TCP segment toward port whose headers
// lie within its captured bytes, in capture order; the pointers live for
// the call only. False when the file cannot be read.
template <class Fn>
bool each_tcp4_to(const char *path, uint16_t port, Fn fn)
{
    std::string all;
    if (!read_file(path, &all))
        return false;
    const auto *data = reinterpret_cast<const uint8_t *>(all.data());
    size_t off = 24;
    while (off + 16 <= all.size()) {
        uint32_t incl = 0;
        memcpy(&incl, data + off + 8, 4);
        size_t at = off + 16;
        off = at + incl;
        if (off > all.size() || incl < 14 + 20 + 20)
            break;
        const uint8_t *e = data + at;
        if (e[12] != 0x08 || e[13] != 0x00)
            continue;
        const uint8_t *ip = e + 14;
        size_t ihl = (ip[0] & 0x0F) * 4u, tot = static_cast<size_t>(ip[2] << 8 | ip[3]);
        if (ip[9] != IPPROTO_TCP || tot > incl - 14 || ihl + 20 > tot)
            continue;
        const uint8_t *tcp = ip + ihl;
        size_t thl = (tcp[12] >> 4) * 4u;
        if ((tcp[2] << 8 | tcp[3]) != port || ihl + thl > tot)
            continue;
        fn(tcp4_segment{ip, tot, tcp, thl});
    }
    return true;
}

} // namespace vrtest

#endif
