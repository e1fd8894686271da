/*
 * Computes the token hash and writes and reads the token's two carried layouts, the 16-byte TCP
 * option and the 18-byte content, at fixed little-endian offsets.
 */
#include "spa_wire.h"

#include "auth_lib.h"
#include "wire.h"

#include <cstring>

extern "C" {

// Runs the Murmur rounds over the first 32 bytes of the hash input, eight 4-byte words of device
// id and key, with no finalisation.
uint32_t spa_token_hash_prefix(uint64_t dev_id, const uint8_t key[SPA_KEY_LEN])
{
    uint8_t in[8 + SPA_KEY_LEN];
    wire_put_le64(in, dev_id);
    memcpy(in + 8, key, SPA_KEY_LEN);
    uint32_t h = 0;
    for (size_t i = 0; i < sizeof(in); i += 4)
        h = gen_mur32_round(h, wire_get_le32(in + i));
    return h;
}

// nonce_word: the 4 nonce bytes as carried, read in host order (the
// controller's little-endian word, as the checkers hold it).
uint32_t spa_token_hash_finish(uint32_t prefix, uint32_t nonce_word)
{
    uint8_t b[4];
    memcpy(b, &nonce_word, 4);
    // Adds the ninth word by reading the bytes little-endian, as spa_token_hash reads the nonce,
    // then mixes in the length 36 of the full input, not 4.
    return gen_mur32_fmix(gen_mur32_round(prefix, wire_get_le32(b)) ^ SPA_HASH_INPUT_LEN);
}

uint32_t spa_token_hash(uint64_t dev_id, const uint8_t key[SPA_KEY_LEN], const uint8_t nonce[4])
{
    uint8_t in[SPA_HASH_INPUT_LEN];
    wire_put_le64(in, dev_id);
    memcpy(in + 8, key, SPA_KEY_LEN);
    memcpy(in + 8 + SPA_KEY_LEN, nonce, 4);
    return gen_mur32_value(in, sizeof(in));
}

void spa_tcp_opt_write(uint8_t out[SPA_OPT_LEN], const st_spa_auth_info *rec)
{
    // Offsets: kind 0, length 1, magic 2, key index 3, device id 4..11, hash 12..15.
    out[0] = SPA_OPT_KIND;
    out[1] = SPA_OPT_LEN;
    out[2] = rec->magic;
    out[3] = rec->key_index;
    wire_put_le64(out + 4, rec->dev_id);
    wire_put_le32(out + 12, rec->hash);
}

int spa_tcp_opt_find(const uint8_t *tcp, size_t hdr_len, size_t avail, st_spa_tcp_opt *out)
{
    if (!tcp || !out)
        return -1;
    // Neither the header's claim nor the captured bytes may be overrun.
    st_wire_reader r = wire_reader_make(tcp, hdr_len < avail ? hdr_len : avail);
    // Options start after the 20-byte fixed header; with a 40-byte header and 32 bytes captured,
    // the walk stops at 32.
    size_t pos = 20;
    for (int n = 0; n < SPA_OPT_WALK_MAX && pos < r.len; ++n) {
        uint8_t kind = 0, len = 0;
        wire_u8(&r, pos, &kind);
        if (kind == 0 || kind == 1) {
            ++pos;
            continue;
        }
        if (kind == SPA_OPT_KIND) {
            uint8_t p[SPA_OPT_LEN];
            // The option's 16 bytes must lie within the limit; a truncated option gives -1, never
            // a partial token.
            if (wire_bytes(&r, pos, p, sizeof(p)) != 0)
                return -1;
            out->kind = p[0];
            out->len = p[1];
            out->magic = p[2];
            out->key_index = p[3];
            out->dev_id = wire_get_le64(p + 4);
            out->hash = wire_get_le32(p + 12);
            return 0;
        }
        // A length below 2 would not advance pos, so it ends the walk, as does an option running
        // past the limit.
        if (wire_u8(&r, pos + 1, &len) != 0 || len < 2 || !wire_has(&r, pos, len))
            return -1;
        pos += len;
    }
    return -1;
}

void spa_content_write(uint8_t out[SPA_CONTENT_LEN], const st_spa_auth_info *rec)
{
    out[0] = rec->magic;
    out[1] = rec->key_index;
    // Content offsets: magic 0, key index 1, nonce 2..5, device id 6..13, hash 14..17.
    memcpy(out + 2, rec->nonce, 4);
    wire_put_le64(out + 6, rec->dev_id);
    wire_put_le32(out + 14, rec->hash);
}

int spa_content_parse(const uint8_t *p, size_t len, st_spa_content *out)
{
    if (!p || !out || len < SPA_CONTENT_LEN)
        return -1;
    out->magic = p[0];
    out->key_index = p[1];
    memcpy(out->nonce, p + 2, 4);
    out->dev_id = wire_get_le64(p + 6);
    out->hash = wire_get_le32(p + 14);
    return 0;
}

} // extern "C"
