// Event log of the daemon: console lines plus in-memory rings. The
// packet-filter statistics are in filter_stats.h.
#ifndef VR_DEV_LOG_H
#define VR_DEV_LOG_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Message codes.
#define LOG_CODE_FILTER 1  // inbound filter decisions
#define LOG_CODE_OUTPUT 2  // outbound token insertions
#define LOG_CODE_INFO 8    // general information (0 counts as 8)
#define LOG_CODE_ERROR 12  // errors

// Rings: 0 and 4 are allocated but never written.
#define LOG_RING_COUNT 5
#define LOG_RING_ERROR 1
#define LOG_RING_INFO 2
#define LOG_RING_FILTER 3
#define LOG_RING_SIZE 4096

#define LOG_TEXT_SIZE 128
#define LOG_TEXT_MAX 126          // longest stored text, "[time][code]" prefix included
#define LOG_READ_MAX_RECORDS 64   // records per console read, banner not counted
#define LOG_CLOUD_TEXT_SIZE 128   // one upload text

#pragma pack(push, 1)

// One event; management replies carry these records byte for byte.
typedef struct st_log_record {
    char text[LOG_TEXT_SIZE]; // NUL-terminated
    uint16_t slot;            // own place in the ring, fixed at creation
    uint16_t len;             // text length
    int32_t code;             // message code, 0 = empty record
    uint32_t time;            // seconds since 1970
    // Ring links as slot numbers (no addresses leave the process);
    // receivers ignore these 20 bytes.
    uint16_t next;
    uint16_t prev;
    uint8_t reserved[16];
} st_log_record;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_log_record) == 160, "log record is 160 bytes");
static_assert(offsetof(st_log_record, slot) == 128, "log record slot at 128");
static_assert(offsetof(st_log_record, len) == 130, "log record length at 130");
static_assert(offsetof(st_log_record, code) == 132, "log record code at 132");
static_assert(offsetof(st_log_record, time) == 136, "log record time at 136");
static_assert(offsetof(st_log_record, next) == 140, "log record links at 140");
#endif

// Record number index of a reply body of len bytes; the text is forced to
// end inside its field. 0, or -1 when the record is not wholly inside.
int log_record_parse(const void *buf, size_t len, size_t index, st_log_record *out);

// The one cutter of operator messages: formats into msg[0..size), keeping
// at most size - 1 bytes and never splitting a UTF-8 character; the rest
// of the area is zeroed. Returns the stored length (0 for no area).
size_t dev_msg_format(char *msg, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
size_t dev_msg_vformat(char *msg, size_t size, const char *fmt, va_list ap);

// Logging. Before the management module is initialised events are only
// printed; afterwards they are printed and kept in the rings.
void dev_log_info(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_log_err(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Stores text of length len (cut to 127) in ring; code 1 goes to ring 3.
void log_save_msg(int ring, int code, const char *text, int len);

// Debug events: printed only while the debug level is on (a foreground
// run), never kept in the rings.
void dev_log_debug(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_log_set_debug(int on);
int dev_log_is_debug(void);

// Every console line of the log (one line, its line end included) also
// goes to the sink while one is set (null: none). Deferred lines reach it
// when they are flushed. The sink runs under the log lock.
typedef void (*dev_log_sink_fn)(const char *line, size_t len);
void dev_log_set_sink(dev_log_sink_fn sink);
// The sink of a daemon whose output leads nowhere: syslog(3), facility
// daemon, priority from the line's kind (error, debug, else info).
void dev_log_syslog_sink(const char *line, size_t len);

// Initialised flag of the management module (printing only while 0).
void dev_log_set_mod_init(int on);
int dev_log_is_mod_init(void);

// on = 1: the calling thread's console lines wait in a buffer of the
// thread until dev_log_flush_deferred (or a full buffer); the rings are
// written at once. on = 0: what waits is printed and lines print at once
// again. For the packet thread, which flushes whenever no packet waits.
void dev_log_defer_print(int on);
void dev_log_flush_deferred(void);

// Console printing of the events (on by default). Off: events still go
// to the rings but print nothing, and the daemon's other printers that
// follow it (the data modules' lines) stay quiet too. For fuzzing and
// benchmarks, which must keep their own standard error.
void dev_log_set_console(int on);
int dev_log_console_on(void);

// Rate-limited lines. A stranger can make the daemon log at will (a
// dropped first packet, a framing error, a refused connection or
// datagram), so such lines are written at most once a second for each
// kind and cause, after a burst of DEV_LOG_LIMIT_BURST (a quiet daemon's
// own few lines a second all get through): the others are only counted,
// and a summary with the count goes to the same ring before the next line
// of that kind and cause is written (or within about a second by
// dev_log_limit_flush). An attack thus leaves its first lines and about
// one line and one summary a second in the rings and cannot wipe the
// events before it. Use (any thread; nothing is formatted when the line
// is suppressed):
//
//   if (dev_log_limit(DEV_LOG_KIND_MNG_REFUSED, reason))
//       dev_log_err(LOG_CODE_ERROR, "refused management request: %s", why);
//
// cause tells lines of one kind apart (0..63; higher values share slots);
// dev_log_limit_total(kind) is what a status report shows as refused.
#define DEV_LOG_KIND_FILTER_DROP 0   // first packets the filter dropped (filter ring)
#define DEV_LOG_KIND_BAD_TOKEN 1     // tokens that do not verify
#define DEV_LOG_KIND_FRAMING 2       // framing and protocol errors on a channel
#define DEV_LOG_KIND_CONN_REFUSED 3  // connections closed at accept or by a deadline
#define DEV_LOG_KIND_CONN_EVENT 4    // accepted and closed connections, reads
#define DEV_LOG_KIND_RATE_REFUSED 5  // work refused by a per-source rate
#define DEV_LOG_KIND_MNG_REFUSED 6   // refused management datagrams
#define DEV_LOG_KIND_QUEUE_OVERFLOW 7 // packet queue socket overflows (a flood)
#define DEV_LOG_KIND_COUNT 8
#define DEV_LOG_CAUSES 64
#define DEV_LOG_LIMIT_BURST 10

// Counts one event of kind and cause: 1 when its line is to be written
// now (any summary due was written first), 0 when it is suppressed. An
// unknown kind is always written.
int dev_log_limit(int kind, unsigned cause);
// Writes the summaries of seconds that have ended; cheap when none is
// due. The channels' timers and the packet thread call it.
void dev_log_limit_flush(void);
// Events of a kind counted since the start (written and suppressed), and
// the suppressed ones alone.
uint64_t dev_log_limit_total(int kind);
uint64_t dev_log_limit_suppressed(int kind);
// Forgets counts and windows (tests).
void dev_log_limit_reset(void);

// Allocates and links the five rings once; 0 or -1 (message printed).
int log_init_buffer(void);
// Frees the rings; later events are printed only, reads see empty rings.
void log_release_buffer(void);

// Times shown in the read banner, kept by the agent scheduler.
void dev_log_set_rule_start_tm(uint32_t t);
void dev_log_set_last_suc_to_center_tm(uint32_t t);

// Console read: banner, then up to 64 records newest first passing filter
// (0 = all; 1 also selects ring 3) after skipping skip of them. Length in
// bytes. 0, or -1 for a null buffer, a bad ring or no room for the banner.
int log_read_from_ring(int skip, int ring, int filter, void *out, size_t capacity, size_t *length);
// Every record of ring, newest first, as "%s-%s\n" (time text, text) into
// a new file at path (mode 0600); an existing path, a symlink included, is
// refused and left as it was. 0 or -1.
int log_write_all_to_files(int ring, const char *path, uint32_t *count);
// Every stored record of ring, newest first, no banner. 0 or -1.
int log_read_all(int ring, void *out, size_t capacity, size_t *length);
// New filter and outbound texts of ring 3 since the last call, 128 bytes
// each. 0, or -1 for a buffer under 128 bytes.
int log_get_to_cloud(void *out, size_t capacity, size_t *length);
int dev_log_get_to_cloud(void *out, size_t capacity, size_t *length);

#ifdef __cplusplus
}
#endif

#endif
