/*
 * Reads and writes one entry of a key pool held as back-to-back KEY_POOL_ENTRY_SIZE-byte records
 * in a caller's buffer. Each field sits little-endian at a fixed offset, whatever the host's byte
 * order. Parse and write use the same offsets, so an entry written and then parsed at the same
 * index comes back field for field.
 */
#include "key_pool_entry.h"

#include <cstring>

namespace {

uint32_t get_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint16_t get_le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Only whole entries count: with room for two entries and a few bytes more, index 2 is refused.
// Because index stays below len / KEY_POOL_ENTRY_SIZE, index times the size never reaches past the
// buffer.
bool entry_inside(size_t len, size_t index)
{
    return index < len / KEY_POOL_ENTRY_SIZE;
}

} // namespace

extern "C" {

int key_pool_entry_parse(const void *buf, size_t len, size_t index, st_key_pool_entry *out)
{
    if (!buf || !out || !entry_inside(len, index))
        return -1;
    const auto *p = static_cast<const uint8_t *>(buf) + index * KEY_POOL_ENTRY_SIZE;
    out->row = get_le32(p);
    // The signed expiry travels as its 32-bit pattern and is read back signed.
    out->expiry = static_cast<int32_t>(get_le32(p + 4));
    out->key_len = get_le16(p + 8);
    out->slot = get_le16(p + 10);
    out->use_count = get_le32(p + 12);
    out->reserved1 = get_le32(p + 16);
    out->flags = p[20];
    memcpy(out->reserved2, p + 21, sizeof(out->reserved2));
    memcpy(out->key, p + 24, KEY_POOL_KEY_LEN);
    return 0;
}

int key_pool_entry_write(void *buf, size_t cap, size_t index, const st_key_pool_entry *entry)
{
    if (!buf || !entry || !entry_inside(cap, index))
        return -1;
    auto *p = static_cast<uint8_t *>(buf) + index * KEY_POOL_ENTRY_SIZE;
    put_le32(p, entry->row);
    // A negative expiry is written as that same 32-bit pattern.
    put_le32(p + 4, static_cast<uint32_t>(entry->expiry));
    put_le16(p + 8, entry->key_len);
    put_le16(p + 10, entry->slot);
    put_le32(p + 12, entry->use_count);
    put_le32(p + 16, entry->reserved1);
    p[20] = entry->flags;
    memcpy(p + 21, entry->reserved2, sizeof(entry->reserved2));
    memcpy(p + 24, entry->key, KEY_POOL_KEY_LEN);
    return 0;
}

} // extern "C"
