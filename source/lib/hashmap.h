// Open-addressing hash map with Robin Hood displacement; elements of a fixed
// size are stored by value in the buckets. No lock inside: every user
// guards its map with its own mutex.
#ifndef VR_HASHMAP_H
#define VR_HASHMAP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct hashmap;

typedef uint64_t (*hashmap_hash_fn)(const void *item, uint64_t seed0, uint64_t seed1);
typedef int (*hashmap_compare_fn)(const void *a, const void *b, void *udata);
typedef void (*hashmap_free_fn)(void *item);

struct hashmap *hashmap_new(size_t elsize, size_t cap, uint64_t seed0, uint64_t seed1,
                            hashmap_hash_fn hash, hashmap_compare_fn compare,
                            hashmap_free_fn elfree, void *udata);
struct hashmap *hashmap_new_with_allocator(void *(*malloc_fn)(size_t),
                                           void *(*realloc_fn)(void *, size_t),
                                           void (*free_fn)(void *), size_t elsize, size_t cap,
                                           uint64_t seed0, uint64_t seed1, hashmap_hash_fn hash,
                                           hashmap_compare_fn compare, hashmap_free_fn elfree,
                                           void *udata);
void hashmap_set_allocator(void *(*malloc_fn)(size_t), void (*free_fn)(void *));
void hashmap_free(struct hashmap *map);
void hashmap_clear(struct hashmap *map, bool update_cap);
size_t hashmap_count(struct hashmap *map);
bool hashmap_oom(struct hashmap *map);
// Returned element pointers stay valid only until the next insertion or
// deletion on the map.
void *hashmap_get(struct hashmap *map, const void *key);
void *hashmap_set(struct hashmap *map, const void *item);
void *hashmap_delete(struct hashmap *map, const void *key);
void *hashmap_probe(struct hashmap *map, uint64_t position);
bool hashmap_scan(struct hashmap *map, bool (*iter)(const void *item, void *udata), void *udata);
bool hashmap_iter(struct hashmap *map, size_t *i, void **item);

// SipHash-2-4, key = seed0 (bytes 0-7) || seed1 (bytes 8-15), little-endian.
uint64_t hashmap_sip(const void *data, size_t len, uint64_t seed0, uint64_t seed1);
// MurmurHash3 x86 128-bit with the low 32 bits of seed0 as seed; returns the
// first 8 bytes of the digest read little-endian (seed1 is unused).
uint64_t hashmap_murmur(const void *data, size_t len, uint64_t seed0, uint64_t seed1);
// The whole 16-byte MurmurHash3 x86 128-bit digest (four little-endian words).
void hashmap_murmur3_x86_128(const void *data, size_t len, uint32_t seed, void *out);

#ifdef __cplusplus
}
#endif

#endif
