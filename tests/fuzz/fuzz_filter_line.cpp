// The console's reader of filter-log lines on arbitrary text from the
// daemon's ring: no read past the record, and a line it takes is one it
// can explain in words.
#include "cmd_filter_line.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A ring record's text field is 128 bytes, not always terminated.
    char text[128];
    size_t n = size < sizeof(text) ? size : sizeof(text);
    memcpy(text, data, n);
    st_filter_line l;
    if (!filter_line_parse(text, n, &l))
        return 0;
    std::string t = filter_line_explain(l);
    if (t.empty() || (t.rfind("Dropped ", 0) != 0 && t.rfind("Passed ", 0) != 0)) {
        fprintf(stderr, "fuzz_filter_line: no sentence for a parsed line\n");
        abort();
    }
    return 0;
}
