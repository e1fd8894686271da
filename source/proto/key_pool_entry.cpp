/*
 * Reads and writes single 48-byte key pool entries at a given index of a raw buffer, one field at
 * a time in little-endian order at the offsets the header's asserts pin down. The reserved bytes
 * are carried both ways, so parsing an entry and writing it back reproduces it.
 */
#include "key_pool_entry.h"

#include "wire.h"

#include <cstring>

namespace {

bool entry_inside(size_t len, size_t index)
{
    // Counts the whole entries in len rather than computing index * 48, so a huge index cannot
    // overflow; e.g. len 100 holds two entries, so indexes 0 and 1 pass and 2 fails.
    return index < len / KEY_POOL_ENTRY_SIZE;
}

} // namespace

extern "C" {

int key_pool_entry_parse(const void *buf, size_t len, size_t index, st_key_pool_entry *out)
{
    if (!buf || !out || !entry_inside(len, index))
        return -1;
    // Each field is read at its fixed byte offset, so the result does not depend on the host's
    // order or padding.
    const auto *p = static_cast<const uint8_t *>(buf) + index * KEY_POOL_ENTRY_SIZE;
    out->row = wire_get_le32(p);
    out->expiry = static_cast<int32_t>(wire_get_le32(p + 4));
    out->key_len = wire_get_le16(p + 8);
    out->slot = wire_get_le16(p + 10);
    out->use_count = wire_get_le32(p + 12);
    out->reserved1 = wire_get_le32(p + 16);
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
    wire_put_le32(p, entry->row);
    wire_put_le32(p + 4, static_cast<uint32_t>(entry->expiry));
    wire_put_le16(p + 8, entry->key_len);
    wire_put_le16(p + 10, entry->slot);
    wire_put_le32(p + 12, entry->use_count);
    wire_put_le32(p + 16, entry->reserved1);
    p[20] = entry->flags;
    memcpy(p + 21, entry->reserved2, sizeof(entry->reserved2));
    memcpy(p + 24, entry->key, KEY_POOL_KEY_LEN);
    return 0;
}

} // extern "C"
