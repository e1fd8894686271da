// Failed attempts per source address, for secrets a stranger may try to
// guess. Each checked failure of a source past free_fails doubles the time
// it must wait before its next attempt is checked at all (base seconds
// first, at most max); attempts inside that time are refused unchecked and
// counted. A source whose last attempt lies forget seconds back starts
// anew. Success forgives nothing: one right secret must not pay for
// guesses at others. The table holds at most max_sources sources; a new
// one pushes out the source quiet for longest. Once a log_every seconds per
// source the caller is told to log, with the attempts since its last line.
// Times are the caller's seconds (tests need no sleeps). Thread-safe.
#ifndef VR_BACKOFF_TABLE_H
#define VR_BACKOFF_TABLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct st_backoff_cfg {
    uint32_t free_fails;  // checked failures before waiting starts
    uint32_t base;        // first wait, seconds (at least 1)
    uint32_t max;         // longest wait, seconds
    uint32_t forget;      // quiet seconds after which a source starts anew
    uint32_t log_every;   // seconds between log lines of one source
    size_t max_sources;   // at least 1
} st_backoff_cfg;

// What the caller should log for the source of the last call.
typedef struct st_backoff_note {
    int log;            // 1: write one line now
    uint32_t attempts;  // failed or refused attempts since the source's last line
    uint32_t wait;      // seconds the source now waits (0 none)
} st_backoff_note;

typedef struct st_backoff_table st_backoff_table;

// Null when out of memory.
st_backoff_table *backoff_table_new(const st_backoff_cfg *cfg);
void backoff_table_free(st_backoff_table *t);
// New settings; sources keep what they have (a wait already set stays).
void backoff_table_configure(st_backoff_table *t, const st_backoff_cfg *cfg);

// May source's attempt at now be checked? 1 yes; 0 it waits: the attempt
// is refused, counted as failed, and note (optional) says whether to log.
int backoff_table_admit(st_backoff_table *t, uint32_t source, uint32_t now, st_backoff_note *note);
// A checked attempt of source failed at now: counted, its wait grows.
void backoff_table_fail(st_backoff_table *t, uint32_t source, uint32_t now, st_backoff_note *note);

// Seconds source still waits at now (0 none).
uint32_t backoff_table_wait(st_backoff_table *t, uint32_t source, uint32_t now);
// Failed attempts (checked and refused) of all sources since creation.
uint64_t backoff_table_failed(st_backoff_table *t);
// Sources that wait at now.
size_t backoff_table_waiting(st_backoff_table *t, uint32_t now);
size_t backoff_table_sources(st_backoff_table *t);

#ifdef __cplusplus
}
#endif

#endif
