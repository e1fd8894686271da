/*
 * Pins the wire forms of the single-packet authorisation token and of the packet rewrites that
 * carry it. An independent MurmurHash3 over device id, key and nonce fixes the token hash, and the
 * split prefix/finish hash is held to the one-pass result. Byte tables fix the 16-byte TCP option
 * and the 18-byte content. A table of option lists drives the bounds of the option walker. The
 * TCP, ICMP echo and UDP builders are checked byte by byte on accepted packets, and on refused
 * ones for an out_len of zero.
 */
#include "pkt_builder.h"
#include "spa_token.h"
#include "spa_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using pkt::bytes;

const uint32_t k_agent = pkt::ip(192, 168, 7, 2);
const uint32_t k_center = pkt::ip(192, 168, 7, 1);

// Every field has distinct bytes, so the tables below show each field's place and byte order;
// dev_id 0x0102030405060708 appears as 8, 7, ... 1, which is little-endian.
st_spa_auth_info sample_record()
{
    st_spa_auth_info rec{};
    // The nonce shows up only in the 18-byte content, not in the TCP option.
    memcpy(rec.nonce, "\x01\x02\x03\x04", 4);
    rec.dev_id = 0x0102030405060708ull;
    rec.hash = 0xA1B2C3D4;
    rec.magic = SPA_MAGIC;
    rec.key_index = 77;
    return rec;
}

// Independent MurmurHash3 x86 32-bit (seed 0) to pin the token hash layout.
uint32_t ref_murmur32(const uint8_t *data, size_t len)
{
    const uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
    uint32_t h = 0;
    size_t blocks = len / 4;
    auto rotl = [](uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
    for (size_t i = 0; i < blocks; ++i) {
        uint32_t k = data[4 * i] | data[4 * i + 1] << 8 | data[4 * i + 2] << 16 | static_cast<uint32_t>(data[4 * i + 3]) << 24;
        k = rotl(k * c1, 15) * c2;
        h = rotl(h ^ k, 13) * 5 + 0xe6546b64;
    }
    // len & 3 is 0 for the 36-byte input used below, so no tail block is mixed in these tests.
    uint32_t k = 0;
    const uint8_t *tail = data + blocks * 4;
    switch (len & 3) {
    case 3: k ^= tail[2] << 16; [[fallthrough]];
    case 2: k ^= tail[1] << 8; [[fallthrough]];
    case 1: k ^= tail[0]; h ^= rotl(k * c1, 15) * c2;
    }
    h ^= static_cast<uint32_t>(len);
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

TEST(SpaWire, TokenHashCoversDeviceKeyAndNonceInOrder)
{
    uint8_t key[SPA_KEY_LEN];
    for (int i = 0; i < SPA_KEY_LEN; ++i)
        key[i] = static_cast<uint8_t>(0x40 + i);
    const uint8_t nonce[4] = {0xde, 0xad, 0xbe, 0xef};
    uint8_t in[36];
    // The expected input is id 42 as eight little-endian bytes, then the 24 key bytes, then the
    // nonce in the order it is sent: 36 bytes, which is nine whole blocks.
    const uint8_t dev_le[8] = {0x2a, 0, 0, 0, 0, 0, 0, 0};
    memcpy(in, dev_le, 8);
    memcpy(in + 8, key, 24);
    memcpy(in + 32, nonce, 4);
    EXPECT_EQ(spa_token_hash(42, key, nonce), ref_murmur32(in, sizeof(in)));
    // Reversing the nonce bytes, or changing the id by one, must give another hash.
    const uint8_t nonce2[4] = {0xef, 0xbe, 0xad, 0xde};
    EXPECT_NE(spa_token_hash(42, key, nonce), spa_token_hash(42, key, nonce2));
    EXPECT_NE(spa_token_hash(42, key, nonce), spa_token_hash(43, key, nonce));
}

// The verifier keeps the state after id and key; both steps must give the
// one-pass hash for every id, key and nonce.
TEST(SpaWire, TwoStepHashIsTheOnePassHash)
{
    uint8_t key[SPA_KEY_LEN];
    uint32_t seed = 7;
    for (int round = 0; round < 64; ++round) {
        for (auto &b : key)
            b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
        // Round 0 uses the all-ones id, so the top bits of the id are exercised too.
        uint64_t dev = round == 0 ? ~0ull : (static_cast<uint64_t>(seed) << 17) ^ static_cast<uint64_t>(round);
        uint8_t nonce[4] = {static_cast<uint8_t>(seed), static_cast<uint8_t>(seed >> 8), static_cast<uint8_t>(round),
                            0xA5};
        uint32_t word = 0;
        // The word holds the nonce bytes in memory order, so finish gets the nonce as it lies in
        // the packet whatever the host byte order.
        memcpy(&word, nonce, 4);
        EXPECT_EQ(spa_token_hash_finish(spa_token_hash_prefix(dev, key), word), spa_token_hash(dev, key, nonce))
            << round;
    }
}

TEST(SpaWire, OptionAndContentLayouts)
{
    st_spa_auth_info rec = sample_record();
    uint8_t opt[SPA_OPT_LEN];
    spa_tcp_opt_write(opt, &rec);
    // Kind 0x24 and length 16, then 0xA3 (the content also starts with it), key index 77, the
    // device id and the hash, both little-endian.
    const uint8_t want_opt[SPA_OPT_LEN] = {0x24, 16, 0xA3, 77, 8, 7, 6, 5, 4, 3, 2, 1, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(memcmp(opt, want_opt, sizeof(opt)), 0);

    uint8_t content[SPA_CONTENT_LEN];
    spa_content_write(content, &rec);
    // The same leading byte and key index, then the four nonce bytes, then the id and the hash.
    // This is 18 bytes, so 17 is one byte short and refused.
    const uint8_t want_content[SPA_CONTENT_LEN] = {0xA3, 77, 1, 2, 3, 4, 8, 7, 6, 5, 4, 3, 2, 1, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(memcmp(content, want_content, sizeof(content)), 0);

    st_spa_content back{};
    EXPECT_EQ(spa_content_parse(content, 17, &back), -1);
    ASSERT_EQ(spa_content_parse(content, 18, &back), 0);
    EXPECT_EQ(back.magic, SPA_MAGIC);
    EXPECT_EQ(back.key_index, 77);
    EXPECT_EQ(memcmp(back.nonce, rec.nonce, 4), 0);
    EXPECT_EQ(pkt::val(back.dev_id), pkt::val(rec.dev_id));
    EXPECT_EQ(pkt::val(back.hash), pkt::val(rec.hash));
}

TEST(SpaWire, OptionWalk)
{
    st_spa_auth_info rec = sample_record();
    uint8_t token[SPA_OPT_LEN];
    spa_tcp_opt_write(token, &rec);
    // The options follow 20 zero bytes and are padded with zeros to a multiple of 4. The data
    // offset byte stays zero, so the walk can only be bounded by the hdr_len passed in.
    auto with = [&](bytes opts, bool add_token) {
        if (add_token)
            opts.insert(opts.end(), token, token + SPA_OPT_LEN);
        while (opts.size() % 4)
            opts.push_back(0);
        bytes h(20 + opts.size(), 0);
        std::copy(opts.begin(), opts.end(), h.begin() + 20);
        return h;
    };
    bytes nops15(15, 1), nops16(16, 1);
    // 15 NOPs make the token the 16th option, which is found; 16 NOPs make it the 17th, which is
    // not. Kind 0 does not end the walk here. With four NOPs the token sits at 24..39, so hdr_len
    // 32 or avail 39 cuts it. Kind 8 with length 30 would end at 50 in a 40-byte header. With
    // avail 24, the kind-5 byte at 23 is captured but its length byte at 24 is not.
    struct Case {
        const char *name;
        bytes hdr;
        // Because 0 stands for the whole header, a real zero length cannot be expressed in this
        // table.
        size_t hdr_len; // 0: the whole header
        size_t avail;   // 0: the whole header
        bool found;
    } cases[] = {
        {"after the usual SYN options", with(pkt::syn_options(), true), 0, 0, true},
        {"after end-of-list", with({0, 0, 0, 0}, true), 0, 0, true},
        {"after 15 options", with(nops15, true), 0, 0, true},
        {"after 16 options", with(nops16, true), 0, 0, false},
        {"no options", bytes(20, 0), 0, 0, false},
        {"only other options", with(pkt::syn_options(), false), 0, 0, false},
        {"token runs past the header", with({1, 1, 1, 1}, true), 32, 0, false},
        {"token runs past the captured bytes", with({1, 1, 1, 1}, true), 0, 39, false},
        {"earlier option runs past the header", with({8, 30, 0, 0}, true), 0, 0, false},
        {"length 0", with({5, 0, 0, 0}, true), 0, 0, false},
        {"length 1", with({5, 1, 0, 0}, true), 0, 0, false},
        {"length byte not captured", with({1, 1, 1, 5}, true), 0, 24, false},
    };
    for (const auto &c : cases) {
        size_t hl = c.hdr_len ? c.hdr_len : c.hdr.size();
        size_t avail = c.avail ? c.avail : c.hdr.size();
        st_spa_tcp_opt got{};
        int rc = spa_tcp_opt_find(c.hdr.data(), hl, avail, &got);
        EXPECT_EQ(rc == 0, c.found) << c.name;
        if (rc == 0) {
            EXPECT_EQ(got.key_index, 77) << c.name;
            EXPECT_EQ(pkt::val(got.dev_id), pkt::val(rec.dev_id)) << c.name;
            EXPECT_EQ(pkt::val(got.hash), pkt::val(rec.hash)) << c.name;
        }
    }
}

// Rewrites a segment and checks everything that must hold on the wire.
void expect_tokened_segment(const bytes &in, const bytes &out, const st_spa_auth_info &rec)
{
    // The IP header length is the low nibble of byte 0 in words, and the TCP header length is the
    // high nibble of TCP byte 12 in words.
    size_t ihl = (in[0] & 0x0F) * 4u;
    size_t thl = (in[ihl + 12] >> 4) * 4u;
    ASSERT_EQ(out.size(), in.size() + 16);
    // The IP total length, big-endian at bytes 2-3, grows by the 16 option bytes.
    EXPECT_EQ(pkt::get16(out, 2), pkt::get16(in, 2) + 16);
    EXPECT_EQ((out[ihl + 12] >> 4) * 4u, thl + 16);
    EXPECT_TRUE(pkt::ip_header_ok(out));
    EXPECT_TRUE(pkt::l4_ok(out));
    // Everything but length, checksums and data offset unchanged; the
    // option right after the old options; the payload after it.
    for (size_t i = 0; i < ihl + thl; ++i) {
        // Bytes skipped: 2-3 (total length), 10-11 (IP checksum), TCP byte 12 (data offset) and
        // TCP bytes 16-17 (TCP checksum).
        if (i == 2 || i == 3 || i == 10 || i == 11 || i == ihl + 12 || i == ihl + 16 || i == ihl + 17)
            continue;
        EXPECT_EQ(out[i], in[i]) << "byte " << i;
    }
    uint8_t opt[SPA_OPT_LEN];
    spa_tcp_opt_write(opt, &rec);
    EXPECT_EQ(memcmp(out.data() + ihl + thl, opt, SPA_OPT_LEN), 0);
    // The old payload must follow the inserted option, shifted by SPA_OPT_LEN.
    EXPECT_TRUE(std::equal(in.begin() + static_cast<long>(ihl + thl), in.end(),
                           out.begin() + static_cast<long>(ihl + thl + SPA_OPT_LEN)));
    st_spa_tcp_opt found{};
    // The output is searched with its grown header length and every byte after the IP header.
    ASSERT_EQ(spa_tcp_opt_find(out.data() + ihl, thl + 16, out.size() - ihl, &found), 0);
    EXPECT_EQ(pkt::val(found.dev_id), pkt::val(rec.dev_id));
}

TEST(SpaBuild, TcpOptionIsAppended)
{
    st_spa_auth_info rec = sample_record();
    struct Case {
        const char *name;
        bytes in;
    } cases[] = {
        {"SYN with 20 bytes of options",
         pkt::tcp(k_agent, k_center, 40000, 22, pkt::SYN, 0x01020304, pkt::syn_options())},
        {"SYN without options", pkt::tcp(k_agent, k_center, 40000, 22, pkt::SYN, 0)},
        {"data segment", pkt::tcp(k_agent, k_center, 40000, 22, pkt::ACK, 9, {1, 1, 1, 1}, bytes(1399, 0x5a))},
        {"odd payload", pkt::tcp(k_agent, k_center, 40000, 22, pkt::ACK, 9, {}, bytes(7, 0x11))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The 0xEE fill and the value 99 show that the builder itself writes out_len.
        bytes out(2048, 0xEE);
        size_t out_len = 99;
        ASSERT_EQ(build_tcp_spa_in_opt_v5(c.in.data(), c.in.size(), &rec, out.data(), out.size(), &out_len), 0);
        out.resize(out_len);
        expect_tokened_segment(c.in, out, rec);
    }
    // The usual SYN: 40-byte header becomes 56 bytes, token last.
    bytes syn = cases[0].in;
    bytes out(2048);
    size_t out_len = 0;
    ASSERT_EQ(build_tcp_spa_in_opt_v5(syn.data(), syn.size(), &rec, out.data(), out.size(), &out_len), 0);
    // 20 IP + 40 TCP + 16 = 76. The data offset at byte 32 is 14 words (56 bytes), and the token
    // kind starts at 20 + 40 = 60.
    EXPECT_EQ(out_len, 76u);
    EXPECT_EQ(out[32] >> 4, 14);
    EXPECT_EQ(out[60], 0x24);
}

TEST(SpaBuild, TcpRefusals)
{
    st_spa_auth_info rec = sample_record();
    bytes syn = pkt::tcp(k_agent, k_center, 40000, 22, pkt::SYN, 1, pkt::syn_options());
    // The data offset is four bits, so a TCP header tops out at 15 words (60 bytes): 44 + 16 fits
    // exactly, 48 + 16 = 64 does not.
    bytes long_hdr = pkt::tcp(k_agent, k_center, 40000, 22, pkt::SYN, 1, bytes(28, 1)); // 48-byte header
    bytes ok44 = pkt::tcp(k_agent, k_center, 40000, 22, pkt::SYN, 1, bytes(24, 1));     // 44-byte header
    bytes ip_opts = pkt::ipv4(6, k_agent, k_center, bytes(syn.begin() + 20, syn.end()), 24);
    bytes ip_opts_long = pkt::ipv4(6, k_agent, k_center, bytes(syn.begin() + 20, syn.end()), 36);
    bytes frag = syn;
    // 0x20 in byte 6 is the more-fragments flag.
    frag[6] = 0x20; // more fragments
    bytes bad_doff = syn;
    // High nibble 4 gives a 16-byte header, below the 20-byte minimum.
    bad_doff[32] = 0x40; // 16-byte header
    bytes udp = pkt::udp(k_agent, k_center, 1, 2, {1});
    // The buffer cases show that the builder requires 32 bytes of room past the input, twice the
    // 16 it adds. A 36-byte IP header is refused for TCP here, and for UDP below.
    struct Case {
        const char *name;
        const bytes *in;
        size_t len;
        size_t out_size;
        bool ok;
    } cases[] = {
        {"44-byte TCP header takes the option", &ok44, ok44.size(), 2048, true},
        {"48-byte TCP header", &long_hdr, long_hdr.size(), 2048, false},
        {"24-byte IP header", &ip_opts, ip_opts.size(), 2048, true},
        {"36-byte IP header", &ip_opts_long, ip_opts_long.size(), 2048, false},
        {"buffer of total + 32", &syn, syn.size(), syn.size() + 32, true},
        {"buffer of total + 31", &syn, syn.size(), syn.size() + 31, false},
        {"captured bytes shorter than total length", &syn, syn.size() - 1, 2048, false},
        {"fragment", &frag, frag.size(), 2048, false},
        {"data offset below 5", &bad_doff, bad_doff.size(), 2048, false},
        {"not TCP", &udp, udp.size(), 2048, false},
        {"nothing", &syn, 0, 2048, false},
    };
    for (const auto &c : cases) {
        bytes out(c.out_size, 0xEE);
        // The 1234 sentinel shows that each refusal resets out_len to 0.
        size_t out_len = 1234;
        int rc = build_tcp_spa_in_opt_v5(c.in->data(), c.len, &rec, out.data(), out.size(), &out_len);
        EXPECT_EQ(rc == 0, c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(out_len, 0u) << c.name;
        }
    }
    size_t out_len = 5;
    bytes out(2048);
    // A null record and a null output buffer are both refused; the first also resets out_len.
    EXPECT_EQ(build_tcp_spa_in_opt_v5(syn.data(), syn.size(), nullptr, out.data(), out.size(), &out_len), -1);
    EXPECT_EQ(out_len, 0u);
    EXPECT_EQ(build_tcp_spa_in_opt_v5(syn.data(), syn.size(), &rec, nullptr, 2048, &out_len), -1);
}

TEST(SpaBuild, IcmpEchoContent)
{
    st_spa_auth_info rec = sample_record();
    // The echo request needs at least 24 data bytes, although the content is 18. 20 IP + 8 ICMP +
    // 2020 = 2048 fills the buffer exactly. Type 0 (echo reply) is refused, and an odd data length
    // must still give a valid checksum.
    struct Case {
        const char *name;
        bytes in;
        size_t out_size;
        bool ok;
    } cases[] = {
        {"56 data bytes", pkt::icmp(k_agent, k_center, 8, 56), 2048, true},
        {"24 data bytes (32-byte message)", pkt::icmp(k_agent, k_center, 8, 24), 2048, true},
        {"23 data bytes", pkt::icmp(k_agent, k_center, 8, 23), 2048, false},
        {"16 data bytes", pkt::icmp(k_agent, k_center, 8, 16), 2048, false},
        {"3000 data bytes into 2048", pkt::icmp(k_agent, k_center, 8, 3000), 2048, false},
        {"2020 data bytes fill 2048 exactly", pkt::icmp(k_agent, k_center, 8, 2020), 2048, true},
        {"echo reply", pkt::icmp(k_agent, k_center, 0, 56), 2048, false},
        {"odd data length", pkt::icmp(k_agent, k_center, 8, 57), 2048, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes out(c.out_size, 0xEE);
        size_t out_len = 77;
        int rc = build_icmp_spa_content_v5(c.in.data(), c.in.size(), &rec, out.data(), out.size(), &out_len);
        ASSERT_EQ(rc == 0, c.ok);
        if (!c.ok) {
            EXPECT_EQ(out_len, 0u);
            continue;
        }
        ASSERT_EQ(out_len, c.in.size());
        out.resize(out_len);
        EXPECT_TRUE(pkt::icmp_ok(out));
        uint8_t content[SPA_CONTENT_LEN];
        spa_content_write(content, &rec);
        // The content starts right after the 20-byte IP header and the 8-byte ICMP header.
        EXPECT_EQ(memcmp(out.data() + 28, content, sizeof(content)), 0);
        for (size_t i = 0; i < out.size(); ++i) {
            // Only the ICMP checksum (22-23) and the 18 content bytes at 28..45 may change; the
            // length stays the same.
            if (i != 22 && i != 23 && (i < 28 || i >= 46)) {
                ASSERT_EQ(out[i], c.in[i]) << "byte " << i;
            }
        }
    }
}

TEST(SpaBuild, UdpAuthorisationDatagram)
{
    st_spa_auth_info rec = sample_record();
    bytes big(1400, 0x33);
    bytes in = pkt::udp(k_agent, k_center, 51000, 5300, big);
    bytes out(2048, 0xEE);
    size_t out_len = 0;
    ASSERT_EQ(build_udp_spa_packet_v5(in.data(), in.size(), &rec, out.data(), out.size(), &out_len), 0);
    // 20 IP + 8 UDP + 18 content = 46; the 1400 input payload bytes are dropped.
    ASSERT_EQ(out_len, 46u);
    out.resize(out_len);
    EXPECT_EQ(pkt::get16(out, 2), 46);
    EXPECT_TRUE(pkt::ip_header_ok(out));
    // Bytes 12..23 are the source and destination addresses followed by both ports.
    EXPECT_TRUE(std::equal(in.begin() + 12, in.begin() + 24, out.begin() + 12)); // addresses and ports
    // The UDP length covers its own 8-byte header plus the 18 content bytes.
    EXPECT_EQ(pkt::get16(out, 24), 26);                                          // UDP length
    EXPECT_EQ(pkt::get16(out, 26), 0);                                           // no checksum
    uint8_t content[SPA_CONTENT_LEN];
    spa_content_write(content, &rec);
    EXPECT_EQ(memcmp(out.data() + 28, content, sizeof(content)), 0);

    bytes opts = pkt::ipv4(17, k_agent, k_center, bytes(in.begin() + 20, in.end()), 24);
    ASSERT_EQ(build_udp_spa_packet_v5(opts.data(), opts.size(), &rec, out.data(), 2048, &out_len), 0);
    // The 24-byte IP header is kept, so the result grows by 4 to 50.
    EXPECT_EQ(out_len, 50u);

    struct Case {
        const char *name;
        bytes in;
        size_t len;
        size_t out_size;
    } refusals[] = {
        {"no room for 46 bytes", in, in.size(), 45},
        {"UDP header cut", pkt::ipv4(17, k_agent, k_center, {0, 1, 0, 2}), 24, 2048},
        {"not UDP", pkt::icmp(k_agent, k_center, 8, 56), 84, 2048},
        {"36-byte IP header", pkt::ipv4(17, k_agent, k_center, bytes(in.begin() + 20, in.end()), 36), in.size() + 16,
         2048},
    };
    for (const auto &c : refusals) {
        bytes o(c.out_size);
        size_t len = 9;
        // Each refusal returns -1 and resets len from 9 to 0.
        EXPECT_EQ(build_udp_spa_packet_v5(c.in.data(), c.len, &rec, o.data(), o.size(), &len), -1) << c.name;
        EXPECT_EQ(len, 0u) << c.name;
    }
}

} // namespace
