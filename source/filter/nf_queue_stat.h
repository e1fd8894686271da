// The kernel's counts of the packet queues, from its table of queue
// instances (/proc/net/netfilter/nfnetlink_queue in the daemon's network
// namespace): one line per bound queue.
#ifndef VR_NF_QUEUE_STAT_H
#define VR_NF_QUEUE_STAT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NF_QUEUE_STAT_PATH "/proc/net/netfilter/nfnetlink_queue"
// A line of the table is about 60 characters; longer ones are not the
// kernel's and are refused.
#define NF_QUEUE_STAT_LINE_MAX 160

typedef struct st_nf_queue_line {
    uint32_t queue;        // queue number
    uint32_t portid;       // netlink port of the program bound to it
    uint32_t waiting;      // packets waiting for a verdict now
    uint32_t queue_dropped; // dropped because the queue held its maximum
    uint32_t user_dropped;  // dropped because the program's socket was full
} st_nf_queue_line;

// One line, line[0..len) (a terminator within len ends it): nine decimal
// columns (queue, port id, waiting, copy mode, copy range, queue drops,
// user drops, last id, 1) separated by blanks, nothing else but a final
// newline. 0, or -1 for anything else; nothing is read past len.
int nf_queue_stat_parse_line(const char *line, size_t len, st_nf_queue_line *out);

// The counts of the queues bound by portid whose numbers are in
// queues[0..n) (waiting and both drops summed over them), from the table
// at path (NF_QUEUE_STAT_PATH in the daemon). *found is how many of the n
// were in the table. 0, or -1 when the table cannot be read.
int nf_queue_stat_read(const char *path, uint32_t portid, const uint32_t *queues, size_t n,
                       st_nf_queue_line *sum, size_t *found);

#ifdef __cplusplus
}
#endif

#endif
