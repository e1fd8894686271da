// Whether the daemon's queue rules are in place, asked of the firewall:
// the rules the supervisor installs (its monitor script, which checks
// both families: IPv4 present means all are), and any IPv6 rule that
// sends to the daemon's queues.
#ifndef VR_QUEUE_RULES_H
#define VR_QUEUE_RULES_H

#ifdef __cplusplus
extern "C" {
#endif

#define QRULES_UNKNOWN 0 // the firewall could not be asked
#define QRULES_PRESENT 1
#define QRULES_ABSENT 2

// Runs the firewall tools (blocks for their time: never on an event
// loop's thread). *v4 and *v6 get QRULES_*.
void queue_rules_state(int *v4, int *v6);
// What follows a rule script's path on its command line: nothing with one
// receive loop, else a blank and the number of loops (the scripts' rules
// then spread by CPU), in a per-thread buffer.
const char *queue_rules_script_args(void);
// Test seam: a stand-in for queue_rules_state (null restores it).
void queue_rules_set_probe(void (*fn)(int *v4, int *v6));

#ifdef __cplusplus
}
#endif

#endif
