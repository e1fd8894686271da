// Token buckets per source address, for work a stranger can ask for
// before proving anything. Each source gains per_min tokens a minute up to
// burst; all sources together gain total_per_min up to total_burst. A
// request takes one token of its source and one of the total, or is
// refused. The table holds at most max_sources sources; a source that
// finds no room (every tracked source still drawing) is held to the total
// alone. Times are seconds (the caller's clock, so tests need no sleeps).
// Thread-safe.
#ifndef VR_RATE_LIMIT_H
#define VR_RATE_LIMIT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct st_rate_cfg {
    uint32_t per_min;       // per source; 0 = no per-source limit
    uint32_t burst;         // per source; at least 1 when limited
    uint32_t total_per_min; // all sources; 0 = no total limit
    uint32_t total_burst;   // at least 1 when limited
} st_rate_cfg;

typedef struct st_rate_table st_rate_table;

// Null when out of memory.
st_rate_table *rate_table_new(const st_rate_cfg *cfg, size_t max_sources);
void rate_table_free(st_rate_table *t);
// New rates; sources keep their tokens (cut to the new bursts).
void rate_table_configure(st_rate_table *t, const st_rate_cfg *cfg);
// One request of source at now: 1 allowed, 0 refused (counted).
int rate_table_take(st_rate_table *t, uint32_t source, uint32_t now);
uint64_t rate_table_refused(const st_rate_table *t);
size_t rate_table_sources(const st_rate_table *t);

#ifdef __cplusplus
}
#endif

#endif
