// Daemon front door: options, the shared-memory process block that keeps
// one instance per host, and the main and check processes that keep the
// queue rules in force while the daemon lives.
#ifndef VR_SUPERVISOR_H
#define VR_SUPERVISOR_H

#include "task_cfg.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROCESS_SHM_PROJ_ID 0xABCD

// Shared by every daemon process and later invocations of the daemon.
// Process id 0 means "no such process".
typedef struct __attribute__((packed, aligned(4))) process_mem {
    int32_t kind;      // program kind given to process_main; never read back
    int32_t main_pid;  // running main process
    int32_t check_pid; // running check process
} process_mem_t;

#ifdef __cplusplus
static_assert(sizeof(process_mem_t) == 12, "process block layout");
static_assert(offsetof(process_mem_t, main_pid) == 4, "process block layout");
static_assert(offsetof(process_mem_t, check_pid) == 8, "process block layout");
#endif

// What the command line asks for. Parsing stops at the first option that
// ends the run (help, unknown option, bad code), in command-line order.
#define PROCESS_ACT_RUN 0
#define PROCESS_ACT_HELP 1      // -h: usage, status 0
#define PROCESS_ACT_USAGE 2     // unknown option or missing argument: usage, status -1
#define PROCESS_ACT_BAD_CODE 3  // -a with a malformed code: message, status -1

#define PROCESS_CODE_MAX 31

typedef struct process_opts {
    int action;     // PROCESS_ACT_*
    int debug;      // -d: foreground
    int use_ko;     // --use-ko: foreground start without installing the rules
    int quit;       // --quit
    int has_code;   // a valid -a code was given
    char code[PROCESS_CODE_MAX + 1];
} process_opts_t;

int process_parse_args(int argc, char **argv, process_opts_t *opts);

int process_main(int argc, char **argv, task_proc_t task, task_cfg_t *task_record, int kind);
// A check process_main runs once a start is decided, before the daemon's
// processes exist (the entry binds the management endpoint there): 0 to
// go on, or -1 with a line for the operator in err, which ends the start.
typedef int (*process_prestart_fn)(char *err, size_t err_size);
void process_set_prestart(process_prestart_fn fn);

// The process block, attached once per process; null when it cannot be
// attached. A block that is not root's alone (owner, creator, mode, size)
// is removed and made afresh; null when that fails.
process_mem_t *process_get_global_mem(void);

// Removes the process block when no process names itself in it and no
// other process has it attached (--quit, once the daemon is gone). 0 when
// removed, -1 when it stays.
int process_remove_global_mem(void);

// 0 when the process exists and is not a zombie, -1 otherwise (also pid <= 0).
int process_is_running(int pid);
int process_main_check(int pid);
// 0 when pid is a live process running this daemon's program (raz or
// raz-server), -1 otherwise. Judged by the program file; the process name
// counts only when the file link cannot be read.
int process_is_daemon(int pid);

// Launcher: forks the main and check processes and waits for their
// reports. Exits 0 once the queue rules are in place and the task has
// reported that the daemon runs; otherwise stops both processes, waits
// until they (and their rules) are gone, prints the reason as one line and
// exits 255. Never returns.
void process_start_task(task_proc_t task, task_cfg_t *task_record);
// The task's start-up result: the daemon runs, or it cannot (one line
// naming the cause and the fix). Only the first report counts; in the
// background it goes to the launcher, in the foreground the run returns
// -1 and prints the line. A task that returns before it reported has
// failed.
void process_report_started(void);
// hook runs in the main process's clean-up (every stop signal), after the
// queue rules are gone and before the process ends: for state that must
// reach the disk. Null: none.
void process_set_stop_hook(void (*hook)(void));
void process_report_failed(const char *line);

// Body of the check process: installs the queue rules (a failure ends the
// start), then checks them every round and puts back what went missing;
// ends when they cannot be put back or the main process is gone. Never
// returns.
void process_check(int pid);
// The clean-up of the main and the check process, for every stop signal
// (SIGTERM, SIGINT, SIGHUP, SIGQUIT): rules removed, own id cleared, exit
// with the signal number.
void process_cleanup_main(int sig);
void process_cleanup_check(int sig);

// Adds whatever rule is missing; 0 when the rules are in place at the end,
// -1 when they are not.
int om_start_ip_table_rules(int debug);
int om_stop_ip_table_rules(int debug);
int iptables_check_rule(void);
int iptables_add_rule(void);
int iptables_del_rule(void);

// 0 when the command ran and exited with status 0; -1 for a null command,
// a shell that could not be started, a non-zero exit or death by a signal.
int exe_shell_cmd(const char *command);

void print_help(void);

#ifdef __cplusplus
}
#endif

#endif
