// The agent's schedule: the agent thread that keeps every configured
// center online, the online cycle (per-center intervals, forced cycles,
// domain re-resolution, the counters and what refusals do to a center) and
// the runner that runs a module task on its own thread and waits for it.
#ifndef VR_DEV_TASK_H
#define VR_DEV_TASK_H

#include "dev_cli_tcp.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct st_dev_ini_cfg;

#define DEV_TASK_RESOLVE_PERIOD 600 // seconds between two resolutions of a domain
#define DEV_TASK_WAIT_MS 900000     // longest wait for a task thread

// A module task: runs one exchange on arg and sets arg->progress->done.
typedef void *(*task_body_t)(st_task_arg *arg);
// Runs a task and waits for it (task_run, or a test's fake). 0 or -1.
typedef int (*dev_task_runner_t)(task_body_t body, st_task_arg *arg);
// Resolves a domain to IPv4 text (zut_get_ipv4_by_name, or a fake). 0 or -1.
typedef int (*dev_task_resolver_t)(const char *domain, char *out, size_t size);

// Starts the agent: cli_init, then the agent thread. 0, or -1 (printed
// "cli mod init error."; nothing started).
int cli_task_start_in_server(void);
// The agent thread body: dev_light_main on the agent's image.
void start_in_thread(void);
// The agent main loop: one cycle, a 9 s pause, a re-read of the main
// configuration file, until the image's stop flag is set. 0.
int dev_light_main(struct st_dev_ini_cfg *image, int unused1, int unused2);
// The online cycle for center index (1..63) or all (0). A periodic cycle
// (not forced) returns 0 at once while another cycle runs; a forced one
// waits for it. -1 without a system record.
int task_light_task(int index, int forced);
// Forced cycle for one center (1..63) or all (0); other indices ignored.
void dev_set_com_to_center(int index);
// The same for the operator, after any cycle that runs: 0 when every
// center tried went online; otherwise -1 with each failure (or the want
// of a center) in words in message.
int dev_connect_centers(int index, char *message, size_t cap);
// Runs body on its own detached thread with its own copy of arg, waits for
// it (at most DEV_TASK_WAIT_MS) and copies the results back. The thread is
// never cancelled: on time-out it finishes on its copy, arg->result is 1
// and the result is -1. 0 when the task's result code is 0, else -1.
int task_run(task_body_t body, st_task_arg *arg);
int task_dom_to_ip(const char *domain, char *out, int size);

uint32_t dev_get_rule_start_tm(void);
uint32_t dev_get_last_suc_to_center_tm(void);
// Releases the system record, the key material and the management plane.
void main_task_release(void);

// Test seams: the runner and the resolver of the cycle (null restores the
// real ones), the wait limit of task_run and the main loop's pause
// (0 restores the defaults).
void dev_task_set_runner(dev_task_runner_t runner);
void dev_task_set_resolver(dev_task_resolver_t resolver);
void dev_task_set_wait_ms(uint32_t ms);
void dev_task_set_pause_ms(uint32_t ms);

#ifdef __cplusplus
}
#endif

#endif
