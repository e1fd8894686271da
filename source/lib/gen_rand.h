// Random bytes for the packet paths: drawn from the generator in blocks
// per thread, so a packet costs no generator call.
#ifndef VR_GEN_RAND_H
#define VR_GEN_RAND_H

#ifdef __cplusplus
extern "C" {
#endif

#define GEN_RAND_POOL_MAX 64 // most bytes one call hands out

// Fills out with len (1..GEN_RAND_POOL_MAX) bytes. 0 with random bytes;
// 1 when the generator failed and the bytes come from a per-thread
// sequence instead (never the same twice in a thread, but predictable:
// fine for nonces and index choices, never for keys); -1 bad argument.
int gen_rand_pool(void *out, int len);

#ifdef __cplusplus
}
#endif

#endif
