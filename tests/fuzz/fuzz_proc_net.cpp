// Lines of /proc/net/tcp and /proc/net/udp: the parser must stay inside the
// length it is given, terminated or not.
#include "listen_port_table.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> line(data, data + size); // no terminator
    st_proc_net_sock s;
    int rc = dev_proc_net_parse_line(line.empty() ? "" : line.data(), line.size(), &s);
    if (rc != 0 && rc != -1)
        abort();
    return 0;
}
