// Inbound drops of the last minute by what decided them: one counter per
// decision source (the flow state's bits 2..5 as the slot) and one for
// drops while no rule set is loaded, in 60 one-second buckets. The packet
// thread counts; anyone reads. Times are passed in, so tests need no clock.
#ifndef VR_DROP_REASONS_H
#define VR_DROP_REASONS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DROP_REASON_SLOTS 17
#define DROP_REASON_NO_RULES 16
#define DROP_REASON_SPAN 60 // seconds summed by drop_reason_minute

// One drop of slot (others are ignored) at second now.
void drop_reason_count(unsigned slot, uint32_t now);
// The drops of the DROP_REASON_SPAN seconds up to now, by slot.
void drop_reason_minute(uint32_t now, uint32_t out[DROP_REASON_SLOTS]);
// Forgets every count (tests).
void drop_reason_reset(void);

#ifdef __cplusplus
}
#endif

#endif
