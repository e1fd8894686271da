/*
 * Implements the open-addressing hash map behind the tables: elements are copied by value into
 * buckets placed by Robin Hood linear probing, lookups stop early by probe distance, and deletes
 * shift later entries back instead of leaving tombstones. The array doubles when the count reaches
 * three quarters of the buckets and halves when it falls to a tenth, never below the size fixed at
 * creation. Replaced and deleted elements come back through one spare bucket per map, while a
 * second scratch bucket carries the element being placed. Seeded SipHash-2-4 and MurmurHash3
 * helpers are offered as hash functions.
 */
#include "hashmap.h"

#include "auth_lib.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Every table of the system is one of these maps: elements live by value in
// a power-of-two bucket array, each bucket an 8-byte header (48-bit hash,
// 16-bit probe distance) followed by the element.
struct hashmap {
    void *(*malloc_fn)(size_t);
    void *(*realloc_fn)(void *, size_t);
    void (*free_fn)(void *);
    size_t elsize;
    size_t cap; // bucket count chosen at creation: never shrink below it
    uint64_t seed0;
    uint64_t seed1;
    hashmap_hash_fn hash;
    hashmap_compare_fn compare;
    hashmap_free_fn elfree;
    void *udata;
    // Set by a hashmap_set that could not grow the array and cleared at the start of every
    // hashmap_set, so it reports only the latest call.
    bool oom;
    // The 8-byte header plus elsize, rounded up to a multiple of 8; elsize 20 gives 32.
    size_t bucketsz;
    size_t nbuckets;
    size_t count;
    size_t mask;
    // growat and shrinkat come from set_geometry as 3/4 and 1/10 of nbuckets; 16 buckets give 12
    // and 1.
    size_t growat;
    size_t shrinkat;
    unsigned char *buckets;
    unsigned char *spare; // returns replaced/deleted elements
    // resize also uses edit as scratch, so a resize must end before an insert starts filling edit,
    // as hashmap_set does.
    unsigned char *edit;  // the bucket being placed
};

namespace {

// Only a label printed by panic; no file is opened.
constexpr const char *k_panic_file = "source/3thd/hashmap/hashmap";
constexpr uint64_t k_hash_mask = 0xFFFFFFFFFFFFull;
constexpr size_t k_min_cap = 16;

// Null means plain malloc and free at creation; each map keeps the functions it was created with,
// so hashmap_set_allocator affects only maps created afterwards.
std::atomic<void *(*)(size_t)> s_default_malloc{nullptr};
std::atomic<void (*)(void *)> s_default_free{nullptr};

// Prints the message with the label and the caller's line to standard error, then ends the process
// with status 1.
[[noreturn]] void panic(const char *msg, int line)
{
    fprintf(stderr, "panic: %s (%s:%d)\n", msg, k_panic_file, line);
    exit(1);
}

// Bucket header: low 48 bits hash, high 16 bits distance to home + 1
// (0 = empty).
inline uint64_t hdr_get(const unsigned char *b)
{
    uint64_t h;
    memcpy(&h, b, sizeof(h));
    return h;
}

inline void hdr_set(unsigned char *b, uint64_t h)
{
    memcpy(b, &h, sizeof(h));
}

inline uint64_t hdr_dib(uint64_t h)
{
    return h >> 48;
}

inline uint64_t hdr_hash(uint64_t h)
{
    return h & k_hash_mask;
}

inline uint64_t hdr_make(uint64_t hash, uint64_t dib)
{
    // A fresh entry's header is 1 << 48 | hash; the hash is masked so its upper bits cannot spill
    // into the distance.
    return (dib << 48) | (hash & k_hash_mask);
}

inline unsigned char *bucket_at(const hashmap *map, size_t i)
{
    return map->buckets + i * map->bucketsz;
}

inline void *bucket_item(unsigned char *b)
{
    return b + sizeof(uint64_t);
}

inline uint64_t get_hash(const hashmap *map, const void *item)
{
    // Masking to 48 bits makes this value comparable with the hash stored in a header.
    return map->hash(item, map->seed0, map->seed1) & k_hash_mask;
}

void set_geometry(hashmap *map, size_t nbuckets)
{
    map->nbuckets = nbuckets;
    // The mask works only because nbuckets is a power of two, kept by creation (doubling from 16)
    // and by resize (doubling or halving).
    map->mask = nbuckets - 1;
    map->growat = nbuckets * 3 / 4;
    map->shrinkat = nbuckets / 10;
}

// Bucket sizes are multiples of 8: swap word by word, no scratch needed.
inline void swap_buckets(unsigned char *a, unsigned char *b, size_t bucketsz)
{
    for (size_t off = 0; off < bucketsz; off += 8) {
        uint64_t x, y;
        memcpy(&x, a + off, 8);
        memcpy(&y, b + off, 8);
        memcpy(a + off, &y, 8);
        memcpy(b + off, &x, 8);
    }
}

// Places a bucket image (hash kept, distance reset) into an array that
// holds no equal key, Robin Hood style.
void place(unsigned char *buckets, size_t bucketsz, size_t mask, unsigned char *entry)
{
    // The distance restarts at 1 because the home slot in the target array may differ from the old
    // one.
    uint64_t eh = hdr_make(hdr_get(entry), 1);
    hdr_set(entry, eh);
    size_t i = hdr_hash(eh) & mask;
    for (;;) {
        unsigned char *b = buckets + i * bucketsz;
        uint64_t bh = hdr_get(b);
        if (hdr_dib(bh) == 0) {
            memcpy(b, entry, bucketsz);
            return;
        }
        // The carried entry takes the slot of an occupant closer to its home, and the occupant is
        // carried on; the target holds no equal key, so no compare is needed.
        if (hdr_dib(bh) < hdr_dib(eh)) {
            swap_buckets(b, entry, bucketsz);
            eh = bh;
        }
        i = (i + 1) & mask;
        // Each step away from home adds one to the carried entry's distance in the high 16 bits.
        eh += 1ull << 48;
        hdr_set(entry, eh);
    }
}

// A zeroed bucket array. With the plain allocator, calloc: large arrays
// come as untouched zero pages, so a big table costs memory only as it
// fills.
unsigned char *alloc_buckets(void *(*malloc_fn)(size_t), size_t bytes)
{
    // The test compares function addresses, so a wrapper around malloc takes the
    // malloc-plus-memset path.
    if (malloc_fn == malloc)
        return static_cast<unsigned char *>(calloc(1, bytes));
    auto *b = static_cast<unsigned char *>(malloc_fn(bytes));
    if (b)
        memset(b, 0, bytes);
    return b;
}

// Rebuilds the array at a new size from the stored hashes. False (map
// unchanged) when the new array cannot be allocated.
bool resize(hashmap *map, size_t new_nbuckets)
{
    // Guards the byte-count multiplication below against overflow.
    if (new_nbuckets > SIZE_MAX / map->bucketsz)
        return false;
    unsigned char *nb = alloc_buckets(map->malloc_fn, map->bucketsz * new_nbuckets);
    if (!nb)
        return false;
    size_t nmask = new_nbuckets - 1;
    for (size_t i = 0; i < map->nbuckets; ++i) {
        unsigned char *b = bucket_at(map, i);
        if (hdr_dib(hdr_get(b)) == 0)
            continue;
        // Each entry is copied into edit first because place rewrites and swaps the entry it is
        // handed.
        memcpy(map->edit, b, map->bucketsz);
        place(nb, map->bucketsz, nmask, map->edit);
    }
    // The old array is freed only after every entry has moved, so a failed allocation above leaves
    // the map whole.
    map->free_fn(map->buckets);
    map->buckets = nb;
    set_geometry(map, new_nbuckets);
    return true;
}

void free_elements(hashmap *map)
{
    if (!map->elfree)
        return;
    for (size_t i = 0; i < map->nbuckets; ++i) {
        unsigned char *b = bucket_at(map, i);
        // Only occupied buckets, those with a nonzero distance, reach the element free function.
        if (hdr_dib(hdr_get(b)))
            map->elfree(bucket_item(b));
    }
}

// SipHash-2-4 with the 128-bit key k0 || k1 (little-endian bytes).
inline uint64_t rotl64(uint64_t x, int b)
{
    // The shown calls pass b from 13 to 32, never 0, so the shift by 64 - b stays in range.
    return (x << b) | (x >> (64 - b));
}

inline uint64_t load_le64(const unsigned char *p)
{
    uint64_t v = 0;
    // Reading byte 7 first leaves byte 0 in the low bits whatever the host's byte order.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline uint32_t load_le32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

#define SIPROUND                                                                                   \
    do {                                                                                           \
        v0 += v1;                                                                                  \
        v1 = rotl64(v1, 13);                                                                       \
        v1 ^= v0;                                                                                  \
        v0 = rotl64(v0, 32);                                                                       \
        v2 += v3;                                                                                  \
        v3 = rotl64(v3, 16);                                                                       \
        v3 ^= v2;                                                                                  \
        v0 += v3;                                                                                  \
        v3 = rotl64(v3, 21);                                                                       \
        v3 ^= v0;                                                                                  \
        v2 += v1;                                                                                  \
        v1 = rotl64(v1, 17);                                                                       \
        v1 ^= v2;                                                                                  \
        v2 = rotl64(v2, 32);                                                                       \
    } while (0)

uint64_t siphash24(const unsigned char *in, size_t len, uint64_t k0, uint64_t k1)
{
    uint64_t v0 = 0x736f6d6570736575ull ^ k0;
    uint64_t v1 = 0x646f72616e646f6dull ^ k1;
    uint64_t v2 = 0x6c7967656e657261ull ^ k0;
    uint64_t v3 = 0x7465646279746573ull ^ k1;
    // end stops after the last whole 8-byte word; the remaining len % 8 bytes go into the final
    // word.
    const unsigned char *end = in + (len - len % 8);
    for (; in != end; in += 8) {
        uint64_t m = load_le64(in);
        v3 ^= m;
        SIPROUND;
        SIPROUND;
        v0 ^= m;
    }
    // The final word holds the low 8 bits of len in its top byte and the tail bytes below; for len
    // 11 it is 11 << 56 | in[2] << 16 | in[1] << 8 | in[0].
    uint64_t b = static_cast<uint64_t>(len) << 56;
    switch (len & 7) {
    case 7: b |= uint64_t(in[6]) << 48; [[fallthrough]];
    case 6: b |= uint64_t(in[5]) << 40; [[fallthrough]];
    case 5: b |= uint64_t(in[4]) << 32; [[fallthrough]];
    case 4: b |= uint64_t(in[3]) << 24; [[fallthrough]];
    case 3: b |= uint64_t(in[2]) << 16; [[fallthrough]];
    case 2: b |= uint64_t(in[1]) << 8; [[fallthrough]];
    case 1: b |= uint64_t(in[0]); break;
    case 0: break;
    }
    v3 ^= b;
    SIPROUND;
    SIPROUND;
    v0 ^= b;
    // Finalisation flips v2's low byte and runs four more rounds before the four state words are
    // folded.
    v2 ^= 0xff;
    SIPROUND;
    SIPROUND;
    SIPROUND;
    SIPROUND;
    return v0 ^ v1 ^ v2 ^ v3;
}

#undef SIPROUND

inline uint32_t rotl32(uint32_t x, int r)
{
    // The shown calls pass r from 13 to 19, so the shift by 32 - r stays in range.
    return (x << r) | (x >> (32 - r));
}


// MurmurHash3 x86 128-bit; h[0..3] are the four 32-bit output words.
void murmur3_x86_128(const unsigned char *data, size_t len, uint32_t seed, uint32_t h[4])
{
    const size_t nblocks = len / 16;
    uint32_t h1 = seed, h2 = seed, h3 = seed, h4 = seed;
    const uint32_t c1 = 0x239b961bu, c2 = 0xab0e9789u, c3 = 0x38b34ae5u, c4 = 0xa1e38b93u;
    // Each 16-byte block feeds four lanes: a lane's word is mixed with its constants, then the
    // lane is chained into the next one.
    for (size_t i = 0; i < nblocks; ++i) {
        const unsigned char *blk = data + i * 16;
        uint32_t k1 = load_le32(blk), k2 = load_le32(blk + 4), k3 = load_le32(blk + 8),
                 k4 = load_le32(blk + 12);
        k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
        h1 = rotl32(h1, 19); h1 += h2; h1 = h1 * 5 + 0x561ccd1bu;
        k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2;
        h2 = rotl32(h2, 17); h2 += h3; h2 = h2 * 5 + 0x0bcaa747u;
        k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3;
        h3 = rotl32(h3, 15); h3 += h4; h3 = h3 * 5 + 0x96cd1c35u;
        k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4;
        h4 = rotl32(h4, 13); h4 += h1; h4 = h4 * 5 + 0x32ac3b17u;
    }
    const unsigned char *tail = data + nblocks * 16;
    uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    // The tail fills lane words from the highest down; for len 21 there is one block and 5 tail
    // bytes: case 5 mixes tail[4] into h2, then cases 4 to 1 put tail[0..3] into k1.
    switch (len & 15) {
    case 15: k4 ^= uint32_t(tail[14]) << 16; [[fallthrough]];
    case 14: k4 ^= uint32_t(tail[13]) << 8; [[fallthrough]];
    case 13: k4 ^= uint32_t(tail[12]);
        k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4;
        [[fallthrough]];
    case 12: k3 ^= uint32_t(tail[11]) << 24; [[fallthrough]];
    case 11: k3 ^= uint32_t(tail[10]) << 16; [[fallthrough]];
    case 10: k3 ^= uint32_t(tail[9]) << 8; [[fallthrough]];
    case 9: k3 ^= uint32_t(tail[8]);
        k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3;
        [[fallthrough]];
    case 8: k2 ^= uint32_t(tail[7]) << 24; [[fallthrough]];
    case 7: k2 ^= uint32_t(tail[6]) << 16; [[fallthrough]];
    case 6: k2 ^= uint32_t(tail[5]) << 8; [[fallthrough]];
    case 5: k2 ^= uint32_t(tail[4]);
        k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2;
        [[fallthrough]];
    case 4: k1 ^= uint32_t(tail[3]) << 24; [[fallthrough]];
    case 3: k1 ^= uint32_t(tail[2]) << 16; [[fallthrough]];
    case 2: k1 ^= uint32_t(tail[1]) << 8; [[fallthrough]];
    case 1: k1 ^= uint32_t(tail[0]);
        k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
        break;
    case 0: break;
    }
    // The length enters as 32 bits, as in the published algorithm.
    const uint32_t l32 = static_cast<uint32_t>(len);
    h1 ^= l32; h2 ^= l32; h3 ^= l32; h4 ^= l32;
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1; h3 += h1; h4 += h1;
    h1 = gen_mur32_fmix(h1); h2 = gen_mur32_fmix(h2); h3 = gen_mur32_fmix(h3); h4 = gen_mur32_fmix(h4);
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1; h3 += h1; h4 += h1;
    h[0] = h1; h[1] = h2; h[2] = h3; h[3] = h4;
}

} // namespace

extern "C" {

void hashmap_set_allocator(void *(*malloc_fn)(size_t), void (*free_fn)(void *))
{
    s_default_malloc.store(malloc_fn);
    s_default_free.store(free_fn);
}

struct hashmap *hashmap_new_with_allocator(void *(*malloc_fn)(size_t),
                                           void *(*realloc_fn)(void *, size_t),
                                           void (*free_fn)(void *), size_t elsize, size_t cap,
                                           uint64_t seed0, uint64_t seed1, hashmap_hash_fn hash,
                                           hashmap_compare_fn compare, hashmap_free_fn elfree,
                                           void *udata)
{
    // A null function is replaced by its standard counterpart for this map only.
    if (!malloc_fn)
        malloc_fn = malloc;
    if (!realloc_fn)
        realloc_fn = realloc;
    if (!free_fn)
        free_fn = free;
    // Rounds cap up to a power of two of at least 16: cap 100 gives 128, cap 0 gives 16; null if
    // doubling would overflow.
    size_t ncap = k_min_cap;
    while (ncap < cap) {
        if (ncap > SIZE_MAX / 2)
            return nullptr;
        ncap *= 2;
    }
    // Bounding elsize keeps the header-plus-element sum below overflow.
    if (elsize > SIZE_MAX / 4)
        return nullptr;
    size_t bucketsz = (sizeof(uint64_t) + elsize + 7) & ~size_t(7);
    if (ncap > SIZE_MAX / bucketsz)
        return nullptr;
    size_t hdrsz = (sizeof(hashmap) + 7) & ~size_t(7);
    // One allocation holds the map header, rounded to 8 bytes, followed by the spare and edit
    // buckets, so hashmap_free releases all three with one call.
    auto *raw = static_cast<unsigned char *>(malloc_fn(hdrsz + bucketsz * 2));
    if (!raw)
        return nullptr;
    auto *map = reinterpret_cast<hashmap *>(raw);
    // Zeroes count, oom and every field not assigned below.
    memset(map, 0, sizeof(*map));
    map->malloc_fn = malloc_fn;
    map->realloc_fn = realloc_fn;
    map->free_fn = free_fn;
    map->elsize = elsize;
    map->cap = ncap;
    map->seed0 = seed0;
    map->seed1 = seed1;
    map->hash = hash;
    map->compare = compare;
    map->elfree = elfree;
    map->udata = udata;
    map->bucketsz = bucketsz;
    map->spare = raw + hdrsz;
    map->edit = raw + hdrsz + bucketsz;
    // A zeroed array reads as all empty, since a zero header has distance 0.
    map->buckets = alloc_buckets(malloc_fn, bucketsz * ncap);
    if (!map->buckets) {
        free_fn(raw);
        return nullptr;
    }
    set_geometry(map, ncap);
    return map;
}

struct hashmap *hashmap_new(size_t elsize, size_t cap, uint64_t seed0, uint64_t seed1,
                            hashmap_hash_fn hash, hashmap_compare_fn compare,
                            hashmap_free_fn elfree, void *udata)
{
    return hashmap_new_with_allocator(s_default_malloc.load(), nullptr, s_default_free.load(),
                                      elsize, cap, seed0, seed1, hash, compare, elfree, udata);
}

void hashmap_free(struct hashmap *map)
{
    if (!map)
        return;
    // The element free function runs on each stored element before the array is released.
    free_elements(map);
    map->free_fn(map->buckets);
    map->free_fn(map);
}

void hashmap_clear(struct hashmap *map, bool update_cap)
{
    map->count = 0;
    free_elements(map);
    // With update_cap the current array size becomes the new floor, so the map keeps its grown
    // size; otherwise it returns to the creation size when that allocation succeeds.
    if (update_cap) {
        map->cap = map->nbuckets;
    } else if (map->nbuckets != map->cap) {
        // Without memory the larger array stays in use.
        auto *nb = static_cast<unsigned char *>(map->malloc_fn(map->bucketsz * map->cap));
        if (nb) {
            map->free_fn(map->buckets);
            map->buckets = nb;
            map->nbuckets = map->cap;
        }
    }
    // Needed in every branch: a freshly allocated array holds garbage and a kept one still holds
    // old headers.
    memset(map->buckets, 0, map->bucketsz * map->nbuckets);
    set_geometry(map, map->nbuckets);
}

size_t hashmap_count(struct hashmap *map)
{
    return map->count;
}

bool hashmap_oom(struct hashmap *map)
{
    return map->oom;
}

void *hashmap_get(struct hashmap *map, const void *key)
{
    // A null key ends the process instead of returning.
    if (!key)
        panic("key is null", __LINE__);
    uint64_t hash = get_hash(map, key);
    size_t i = hash & map->mask;
    // The loop ends because at least a quarter of the buckets stay empty, and an empty bucket's
    // distance 0 is below any dib.
    for (uint64_t dib = 1;; ++dib) {
        unsigned char *b = bucket_at(map, i);
        uint64_t bh = hdr_get(b);
        // Robin Hood order: once the occupant sits closer to its home than
        // the key would, the key is not in the map.
        if (hdr_dib(bh) < dib)
            return nullptr;
        // The 48-bit hash is checked first, so compare runs only on likely matches.
        if (hdr_hash(bh) == hash && map->compare(key, bucket_item(b), map->udata) == 0)
            return bucket_item(b);
        i = (i + 1) & map->mask;
    }
}

void *hashmap_set(struct hashmap *map, const void *item)
{
    if (!item)
        panic("item is null", __LINE__);
    map->oom = false;
    // Growth runs before the search, so reaching growat doubles the array even when the item would
    // replace one; on failure nothing is stored and null is returned as for a fresh insert, so
    // only hashmap_oom tells the two apart.
    if (map->count >= map->growat) {
        if (map->nbuckets > SIZE_MAX / 2 || !resize(map, map->nbuckets * 2)) {
            map->oom = true;
            return nullptr;
        }
    }
    const size_t bsz = map->bucketsz;
    // The new element is built in edit, which resize above has finished using.
    unsigned char *entry = map->edit;
    uint64_t eh = hdr_make(get_hash(map, item), 1);
    hdr_set(entry, eh);
    memcpy(bucket_item(entry), item, map->elsize);
    size_t i = hdr_hash(eh) & map->mask;
    bool carrying_new = true;
    for (;;) {
        unsigned char *b = bucket_at(map, i);
        uint64_t bh = hdr_get(b);
        // An empty bucket means no equal key exists, so the carried entry, new or displaced, lands
        // here; a fresh insert returns null.
        if (hdr_dib(bh) == 0) {
            memcpy(b, entry, bsz);
            map->count++;
            return nullptr;
        }
        // Only the new element can match: a displaced one is already unique.
        if (carrying_new && hdr_hash(bh) == hdr_hash(eh) &&
            map->compare(bucket_item(entry), bucket_item(b), map->udata) == 0) {
            // The old element goes to spare and is returned; the header stays, as the hash and
            // position are unchanged. The next replacing set or delete on this map overwrites it.
            memcpy(bucket_item(map->spare), bucket_item(b), map->elsize);
            memcpy(bucket_item(b), bucket_item(entry), map->elsize);
            return bucket_item(map->spare);
        }
        // After the new element is swapped into place, the loop carries the displaced occupant, so
        // later compares are skipped.
        if (hdr_dib(bh) < hdr_dib(eh)) {
            swap_buckets(b, entry, bsz);
            eh = bh;
            carrying_new = false;
        }
        i = (i + 1) & map->mask;
        eh += 1ull << 48;
        hdr_set(entry, eh);
    }
}

void *hashmap_delete(struct hashmap *map, const void *key)
{
    if (!key)
        panic("key is null", __LINE__);
    uint64_t hash = get_hash(map, key);
    size_t i = hash & map->mask;
    for (uint64_t dib = 1;; ++dib) {
        unsigned char *b = bucket_at(map, i);
        uint64_t bh = hdr_get(b);
        if (hdr_dib(bh) < dib)
            return nullptr;
        if (hdr_hash(bh) == hash && map->compare(key, bucket_item(b), map->udata) == 0)
            break;
        i = (i + 1) & map->mask;
    }
    unsigned char *b = bucket_at(map, i);
    // The deleted element is saved in spare before the shift overwrites its bucket; the returned
    // pointer lasts until the next replacing set or delete.
    memcpy(bucket_item(map->spare), bucket_item(b), map->elsize);
    // Backward shift: pull the rest of the run one slot closer to home so
    // probe chains stay unbroken without tombstones.
    for (;;) {
        unsigned char *prev = bucket_at(map, i);
        i = (i + 1) & map->mask;
        unsigned char *next = bucket_at(map, i);
        uint64_t nh = hdr_get(next);
        // The shift stops at an empty bucket (0) or at one already at home (1), which must not
        // move.
        if (hdr_dib(nh) <= 1) {
            hdr_set(prev, 0);
            break;
        }
        memcpy(prev, next, map->bucketsz);
        // The moved entry sits one slot closer to home, so its distance drops by one.
        hdr_set(prev, nh - (1ull << 48));
    }
    map->count--;
    // For 64 buckets created with cap 16, shrinkat is 6, so the delete that leaves 6 elements
    // halves the array to 32; one halving per delete at most.
    if (map->nbuckets > map->cap && map->count <= map->shrinkat)
        resize(map, map->nbuckets / 2); // a failed shrink keeps the larger array
    return bucket_item(map->spare);
}

void *hashmap_probe(struct hashmap *map, uint64_t position)
{
    // The position is reduced with the mask, so any value selects a bucket; returns its element,
    // or null when it is empty.
    unsigned char *b = bucket_at(map, static_cast<size_t>(position & map->mask));
    if (hdr_dib(hdr_get(b)) == 0)
        return nullptr;
    return bucket_item(b);
}

bool hashmap_scan(struct hashmap *map, bool (*iter)(const void *item, void *udata), void *udata)
{
    // Visits in bucket order, not insertion order; iter returning false stops the scan and makes
    // the result false.
    for (size_t i = 0; i < map->nbuckets; ++i) {
        unsigned char *b = bucket_at(map, i);
        if (hdr_dib(hdr_get(b)) && !iter(bucket_item(b), udata))
            return false;
    }
    return true;
}

bool hashmap_iter(struct hashmap *map, size_t *i, void **item)
{
    // *i is a cursor that starts at 0; after a hit it points past the returned bucket, so the next
    // call continues from there.
    while (*i < map->nbuckets) {
        unsigned char *b = bucket_at(map, *i);
        ++*i;
        if (hdr_dib(hdr_get(b))) {
            *item = bucket_item(b);
            return true;
        }
    }
    return false;
}

uint64_t hashmap_sip(const void *data, size_t len, uint64_t seed0, uint64_t seed1)
{
    return siphash24(static_cast<const unsigned char *>(data), len, seed0, seed1);
}

// Only the low 32 bits of seed0 are used and seed1 is ignored, so seeds differing elsewhere give
// the same hash.
uint64_t hashmap_murmur(const void *data, size_t len, uint64_t seed0, uint64_t seed1)
{
    (void)seed1;
    uint32_t h[4];
    murmur3_x86_128(static_cast<const unsigned char *>(data), len, static_cast<uint32_t>(seed0), h);
    // First 8 bytes of the digest, read little-endian.
    return uint64_t(h[0]) | uint64_t(h[1]) << 32;
}

void hashmap_murmur3_x86_128(const void *data, size_t len, uint32_t seed, void *out)
{
    uint32_t h[4];
    murmur3_x86_128(static_cast<const unsigned char *>(data), len, seed, h);
    auto *o = static_cast<unsigned char *>(out);
    // Writes 16 bytes, each 32-bit word least significant byte first, in word order h[0] to h[3].
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            o[w * 4 + b] = static_cast<unsigned char>(h[w] >> (8 * b));
}

} // extern "C"
