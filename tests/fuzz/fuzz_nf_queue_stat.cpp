// Lines of the kernel's packet queue table: the parser must stay inside the
// length it is given, terminated or not, and keep what it reads in range.
#include "nf_queue_stat.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> line(data, data + size); // no terminator
    st_nf_queue_line q;
    int rc = nf_queue_stat_parse_line(line.empty() ? "" : line.data(), line.size(), &q);
    if (rc != 0 && rc != -1)
        abort();
    if (rc == 0 && (size == 0 || size > NF_QUEUE_STAT_LINE_MAX))
        abort();
    return 0;
}
