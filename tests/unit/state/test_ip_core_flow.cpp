/*
 * Exercises the flow table through its public calls: records keyed by addresses, ports, protocol
 * and family are added, looked up, updated and aged by ip_hash_scan against a clock that the
 * fixture replaces with g_now, so every idle time is set exactly. Packet tests build frames with
 * the pkt helpers and pass them to ip_core_make_key to check that both directions of one
 * connection give one key. Further tests cover the background ageing thread running beside a
 * writer, calls made after release, the weak-trust and multicast switches, and the IP, ICMP, TCP
 * and UDP checksum helpers against a reference sum.
 */
#include "ip_core_csum.h"
#include "ip_core_flow.h"
#include "nf_worker.h"
#include "pkt_builder.h"
#include "zut.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

// Atomic because the ageing thread started in one test reads it through fake_now while the test
// thread moves it forward.
std::atomic<uint32_t> g_now{1700000000};

uint32_t fake_now()
{
    return g_now.load();
}

// Each test gets a fresh table. The clock is hooked and reset before ip_core_init, so stamps taken
// at init or add use fake time. TearDown releases the table before unhooking the clock.
class FlowTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1700000000;
        zut_set_time_source(fake_now);
        ASSERT_EQ(ip_core_init(), 0);
    }
    void TearDown() override
    {
        ip_core_release();
        zut_set_time_source(nullptr);
    }
};

st_flow_info flow(uint8_t proto, uint32_t n, uint8_t flag = 0)
{
    st_flow_info r{};
    r.local_addr = pkt::ip(10, 0, 0, 1);
    r.remote_addr = pkt::ip(10, 1, 0, 0) + (n >> 16);
    r.remote_port = static_cast<uint16_t>(n);
    r.local_port = 22;
    r.proto = proto;
    r.flag = flag;
    return r;
}

// Uses the management lookup, which LookupKeepsAFlowAliveAndManagementLookupDoesNot shows does not
// refresh a flow, so checking presence never keeps a flow alive.
bool present(const st_flow_info &key)
{
    return ip_core_find_hash(key.remote_addr, key.remote_port, key.local_addr, key.local_port, key.proto) !=
           FLOW_NO_DEVICE;
}

// Each case adds a fresh key at the base time, moves the clock by its idle time and scans. The
// pairs 3600/3601 and 60/61 pin the limits exactly, and FIN or RST cuts a TCP flow's limit from an
// hour to a minute.
TEST_F(FlowTable, AgeingLimitsFollowProtocolAndTcpEnd)
{
    struct Case {
        const char *name;
        uint8_t proto;
        uint8_t flag;
        uint32_t idle;
        bool survives;
    } cases[] = {
        {"tcp open 3600 s", 6, 0, 3600, true},
        {"tcp open 3601 s", 6, 0, 3601, false},
        {"tcp after FIN 60 s", 6, FLOW_FLAG_FIN, 60, true},
        {"tcp after FIN 61 s", 6, FLOW_FLAG_FIN, 61, false},
        {"tcp after RST 61 s", 6, FLOW_FLAG_RST, 61, false},
        {"udp 60 s", 17, 0, 60, true},
        {"udp 61 s", 17, 0, 61, false},
        {"icmp 61 s", 1, 0, 61, false},
        {"other 30 s", 47, 0, 30, true},
    };
    // A new n per case keeps each case on its own key, since the records of earlier cases stay in
    // the table.
    uint32_t n = 1;
    for (const auto &c : cases) {
        g_now = 1700000000;
        st_flow_info r = flow(c.proto, n++, c.flag);
        ASSERT_EQ(hash_add(&r), 0) << c.name;
        g_now = 1700000000 + c.idle;
        ip_hash_scan();
        EXPECT_EQ(present(r), c.survives) << c.name;
    }
}

TEST_F(FlowTable, AddStampsTheRecordSoTheNextScanKeepsIt)
{
    g_now = 1800000000;
    st_flow_info r = flow(17, 7);
    r.last_tm = 0; // a working record is built zeroed
    r.rule_tm = 0;
    // hash_add writes both stamps back into the caller's record. The memcmp below therefore also
    // shows that the stored copy equals the stamped one and that a scan at the same instant kept
    // it.
    ASSERT_EQ(hash_add(&r), 0);
    EXPECT_EQ(pkt::val(r.last_tm), 1800000000u);
    EXPECT_EQ(pkt::val(r.rule_tm), 1800000000u);
    ip_hash_scan();
    st_flow_info got{};
    ASSERT_EQ(hash_find(&r, &got), 0);
    EXPECT_EQ(memcmp(&got, &r, sizeof(r)), 0);
}

TEST_F(FlowTable, LookupKeepsAFlowAliveAndManagementLookupDoesNot)
{
    st_flow_info a = flow(17, 1), b = flow(17, 2);
    ASSERT_EQ(hash_add(&a), 0);
    ASSERT_EQ(hash_add(&b), 0);
    g_now += 50;
    // This hash_find at +50 refreshes a. At +100, a has been idle 50 s and survives the 60 s UDP
    // limit, while b, idle 100 s, is removed.
    EXPECT_EQ(hash_find(&a, nullptr), 0);
    EXPECT_TRUE(present(b));
    g_now += 50;
    ip_hash_scan();
    EXPECT_TRUE(present(a));
    EXPECT_FALSE(present(b));
}

TEST_F(FlowTable, AddOverwritesTheWholeRecordOfItsKey)
{
    st_flow_info r = flow(6, 3);
    r.in_packets = 5;
    r.dev_id = 12;
    ASSERT_EQ(hash_add(&r), 0);
    st_flow_info again = flow(6, 3);
    again.dev_id = 99;
    g_now += 10;
    // The second add replaces the record instead of merging: in_packets falls back to 0, dev_id
    // becomes 99, rule_tm takes the later time, and the count stays at one.
    ASSERT_EQ(hash_add(&again), 0);
    EXPECT_EQ(ip_core_flow_count(), 1u);
    st_flow_info got{};
    ASSERT_EQ(hash_find(&r, &got), 0);
    EXPECT_EQ(pkt::val(got.dev_id), 99u);
    EXPECT_EQ(pkt::val(got.in_packets), 0u);
    EXPECT_EQ(pkt::val(got.rule_tm), g_now.load());
}

TEST_F(FlowTable, EmergencyClearAboveTheLimitOnly)
{
    // Exactly FLOW_CLEAR_ABOVE fresh flows are kept by a scan. One more makes the next scan empty
    // the whole table, and adds work again afterwards.
    for (uint32_t i = 0; i < FLOW_CLEAR_ABOVE; ++i) {
        st_flow_info r = flow(6, i);
        ASSERT_EQ(hash_add(&r), 0);
    }
    ip_hash_scan();
    EXPECT_EQ(ip_core_flow_count(), static_cast<size_t>(FLOW_CLEAR_ABOVE));
    st_flow_info one_more = flow(6, FLOW_CLEAR_ABOVE);
    ASSERT_EQ(hash_add(&one_more), 0);
    ip_hash_scan();
    EXPECT_EQ(ip_core_flow_count(), 0u);
    st_flow_info after = flow(6, 1);
    EXPECT_EQ(hash_add(&after), 0);
}

TEST_F(FlowTable, AScanDeletesAtMostItsQuota)
{
    for (uint32_t i = 0; i < 20000; ++i) {
        st_flow_info r = flow(17, i);
        ASSERT_EQ(hash_add(&r), 0);
    }
    // After 61 s all 20000 UDP flows are idle, yet one scan removes only FLOW_SCAN_MAX_DELETE of
    // them. The second scan emptying the table relies on 20000 being at most twice that quota.
    g_now += 61;
    ip_hash_scan();
    EXPECT_EQ(ip_core_flow_count(), 20000u - FLOW_SCAN_MAX_DELETE);
    ip_hash_scan();
    EXPECT_EQ(ip_core_flow_count(), 0u);
}

TEST_F(FlowTable, UpdatesByKey)
{
    st_flow_info r = flow(6, 4);
    r.state = FLOW_ORIGIN_IN;
    ASSERT_EQ(hash_add(&r), 0);

    // Direction 1 counts inbound, so packets of 60 and 40 bytes give in 2/100, and the 1500-byte
    // one goes to the out counters.
    EXPECT_EQ(hash_count_packet(&r, 1, 60), 0);
    EXPECT_EQ(hash_count_packet(&r, 1, 40), 0);
    EXPECT_EQ(hash_count_packet(&r, 0, 1500), 0);

    st_flow_info after{};
    // hash_set_flags ORs into the stored flags and returns those held before the call. The second
    // call therefore returns FIRST_DATA and leaves FIRST_DATA | FIN.
    EXPECT_EQ(hash_set_flags(&r, FLOW_FLAG_FIRST_DATA, &after), 0);
    EXPECT_EQ(hash_set_flags(&r, FLOW_FLAG_FIN, nullptr), FLOW_FLAG_FIRST_DATA); // old flags

    uint64_t dev = 42;
    EXPECT_EQ(hash_set_state(&r, FLOW_STATE_DROP | FLOW_STATE_VERIFIED, 0xFF, &dev, 0), 0);

    st_flow_info evaluated = r;
    evaluated.state = FLOW_SRC_GLOBAL | FLOW_STATE_DROP | FLOW_ORIGIN_MID; // origin is not written back
    evaluated.rule_id = 7;
    g_now += 5;
    // hash_store_verdict writes the state except its origin, plus rule_id, and stamps rule_tm with
    // the current time. The expected state below combines ORIGIN_IN from the add, VERIFIED from
    // hash_set_state and the verdict's SRC_GLOBAL and DROP.
    EXPECT_EQ(hash_store_verdict(&evaluated), 0);

    uint32_t mark = 123;
    // The callback runs on the stored record with mark as its argument, and after receives the
    // changed record, which gathers every update above in one copy.
    ASSERT_EQ(hash_update(&r, [](st_flow_info *s, void *arg) { s->reserved1 = *static_cast<uint32_t *>(arg); },
                          &mark, &after),
              0);
    EXPECT_EQ(pkt::val(after.in_packets), 2u);
    EXPECT_EQ(pkt::val(after.in_bytes), 100u);
    EXPECT_EQ(pkt::val(after.out_packets), 1u);
    EXPECT_EQ(pkt::val(after.out_bytes), 1500u);
    EXPECT_EQ(after.flag, FLOW_FLAG_FIRST_DATA | FLOW_FLAG_FIN);
    EXPECT_EQ(after.state, FLOW_ORIGIN_IN | FLOW_SRC_GLOBAL | FLOW_STATE_DROP | FLOW_STATE_VERIFIED);
    EXPECT_EQ(pkt::val(after.dev_id), 42u);
    EXPECT_EQ(pkt::val(after.rule_id), 7);
    EXPECT_EQ(pkt::val(after.rule_tm), g_now.load());
    EXPECT_EQ(pkt::val(after.reserved1), 123u);

    st_flow_info absent = flow(6, 5);
    // Every by-key call reports a key that is not in the table with -1.
    EXPECT_EQ(hash_count_packet(&absent, 1, 1), -1);
    EXPECT_EQ(hash_set_flags(&absent, 1, nullptr), -1);
    EXPECT_EQ(hash_set_state(&absent, 1, 1, nullptr, 1), -1);
    EXPECT_EQ(hash_store_verdict(&absent), -1);
    EXPECT_EQ(hash_update(&absent, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(hash_find(&absent, nullptr), -1);
}

TEST_F(FlowTable, ManagementLookupGivesTheDeviceOrNone)
{
    st_flow_info r = flow(6, 9);
    // A dev_id wider than 32 bits: the management lookup gives back 7, its low 32 bits.
    r.dev_id = 0x100000007ull;
    ASSERT_EQ(hash_add(&r), 0);
    EXPECT_EQ(ip_core_find_hash(r.remote_addr, r.remote_port, r.local_addr, r.local_port, 6), 7u);
    // Protocol and direction both belong to the key, so the same endpoints under UDP, or with
    // local and remote swapped, find nothing.
    EXPECT_EQ(ip_core_find_hash(r.remote_addr, r.remote_port, r.local_addr, r.local_port, 17), FLOW_NO_DEVICE);
    EXPECT_EQ(ip_core_find_hash(r.local_addr, r.local_port, r.remote_addr, r.remote_port, 6), FLOW_NO_DEVICE);
}

// The family and the IPv6 addresses are part of the key: an IPv6 flow is
// never the IPv4 flow with the same ports, nor another IPv6 pair's; both
// directions of an IPv6 connection meet; ageing takes IPv6 flows as well.
TEST_F(FlowTable, IPv6FlowsAreKeyedByFamilyAndAddresses)
{
    const pkt::addr6 c = pkt::a6("fd66::1"), s = pkt::a6("fd66::2"), other = pkt::a6("fd66::3");
    pkt::bytes syn = pkt::tcp6(c, s, 40000, 22, pkt::SYN, 1);
    pkt::bytes synack = pkt::tcp6(s, c, 22, 40000, pkt::SYN | pkt::ACK, 9);
    st_flow_info in{}, out{}, v4{}, stranger{};
    // The SYN taken as inbound and the SYN-ACK taken as outbound name the same connection, so
    // their keys must match. IPv6 keys leave the IPv4 address fields zero.
    ASSERT_EQ(ip_core_make_key(syn.data(), syn.size(), 1, &in), 0);
    ASSERT_EQ(ip_core_make_key(synack.data(), synack.size(), 0, &out), 0);
    EXPECT_EQ(in.family, FLOW_FAMILY_V6);
    EXPECT_EQ(flow_same_key(&in, &out), 1);
    EXPECT_EQ(pkt::val(in.local_addr), 0u);
    // v4 differs from in only by family and addresses, so its miss below shows that both are
    // compared.
    v4 = in;
    v4.family = FLOW_FAMILY_V4;
    memset(v4.local6, 0, 16);
    memset(v4.remote6, 0, 16);
    pkt::bytes from_other = pkt::tcp6(other, s, 40000, 22, pkt::SYN, 1);
    ASSERT_EQ(ip_core_make_key(from_other.data(), from_other.size(), 1, &stranger), 0);

    in.dev_id = 7;
    ASSERT_EQ(hash_add(&in), 0);
    // The answer's key finds the record added under the first packet's key and is counted as
    // outbound.
    EXPECT_EQ(hash_count_packet(&out, 0, 60), 0) << "the answer finds the record";
    EXPECT_EQ(hash_find(&v4, nullptr), -1);
    EXPECT_EQ(hash_find(&stranger, nullptr), -1);
    // find_hash6 takes the remote end first, as ip_core_find_hash does, and returns the dev_id 7.
    EXPECT_EQ(ip_core_find_hash6(c.data(), 40000, s.data(), 22, 6), 7u);
    EXPECT_EQ(ip_core_find_hash6(other.data(), 40000, s.data(), 22, 6), FLOW_NO_DEVICE);
    // An IPv4 lookup with zero addresses must not reach the IPv6 record, whose IPv4 fields are
    // zero.
    EXPECT_EQ(ip_core_find_hash(0, 40000, 0, 22, 6), FLOW_NO_DEVICE);

    // FLOW_IDLE_TCP + 1 is past the limit for an open TCP flow, as in the ageing cases.
    g_now += FLOW_IDLE_TCP + 1;
    ip_hash_scan();
    EXPECT_EQ(hash_find(&in, nullptr), -1) << "aged out like an IPv4 flow";
    EXPECT_EQ(ip_core_flow_count(), 0u);
}

// IPv6 counterpart of flow(). The raw bytes of n fill the last four bytes of the remote address,
// so each n gets its own address. Its low 16 bits give the remote port as in flow(), so flow6(6,
// 5) shares ports with flow(6, 5).
st_flow_info flow6(uint8_t proto, uint32_t n)
{
    st_flow_info r{};
    r.family = FLOW_FAMILY_V6;
    r.local6[0] = 0xfd;
    r.local6[15] = 1;
    r.remote6[0] = 0xfd;
    memcpy(r.remote6 + 12, &n, sizeof(n));
    r.remote_port = static_cast<uint16_t>(n);
    r.local_port = 22;
    r.proto = proto;
    return r;
}

// IPv4 and IPv6 flows live in tables of their own: what comes out of the
// compact IPv4 one is still a whole record of its family, and a flood of
// one family clears only its own table.
TEST_F(FlowTable, EachFamilyHasItsOwnTable)
{
    st_flow_info v4 = flow(6, 5);
    v4.dev_id = 42;
    v4.rule_id = -3;
    ASSERT_EQ(hash_add(&v4), 0);
    st_flow_info got;
    // Filling got with 0xAA first makes the memcmp prove that hash_find writes every byte,
    // including the zero family and IPv6 fields the IPv4 record was added with.
    memset(&got, 0xAA, sizeof(got));
    ASSERT_EQ(hash_find(&v4, &got), 0);
    EXPECT_EQ(memcmp(&got, &v4, sizeof(got)), 0) << "family and IPv6 part of an IPv4 record not zero";

    st_flow_info same_ports6 = flow6(6, 5);
    EXPECT_EQ(hash_find(&same_ports6, nullptr), -1);

    // An update sees the whole record and what it changes stays.
    memset(&got, 0xAA, sizeof(got));
    // The callback's change to in_bytes shows in the copy handed back and, through the find that
    // follows, in the stored record.
    auto add_bytes = [](st_flow_info *r, void *) { r->in_bytes += 100; };
    ASSERT_EQ(hash_update(&v4, add_bytes, nullptr, &got), 0);
    EXPECT_EQ(pkt::val(got.in_bytes), 100u);
    EXPECT_EQ(got.family, FLOW_FAMILY_V4);
    ASSERT_EQ(hash_find(&v4, &got), 0);
    EXPECT_EQ(pkt::val(got.in_bytes), 100u);
    EXPECT_EQ(pkt::val(got.dev_id), 42u);

    struct Case {
        const char *name;
        st_flow_info (*make)(uint8_t, uint32_t);
        st_flow_info survivor;
    } cases[] = {
        {"IPv6 flood", flow6, flow(17, 900000)},
        {"IPv4 flood", [](uint8_t p, uint32_t n) { return flow(p, n); }, flow6(17, 900000)},
    };
    // Each case adds one flow of the other family, floods one family past FLOW_CLEAR_ABOVE and
    // scans. The survivor must stay, and v4 stays only when the flood was IPv6. The table is
    // rebuilt and v4 re-added so the next case starts from the same state. c.make == flow6 tells
    // the cases apart because the IPv4 lambda converts to a different function pointer.
    for (auto &c : cases) {
        ASSERT_EQ(hash_add(&c.survivor), 0) << c.name;
        for (uint32_t i = 0; i <= FLOW_CLEAR_ABOVE; ++i) {
            st_flow_info r = c.make(17, i);
            ASSERT_EQ(hash_add(&r), 0) << c.name;
        }
        ip_hash_scan();
        EXPECT_EQ(hash_find(&c.survivor, nullptr), 0) << c.name << " cleared the other family's flows";
        EXPECT_EQ(hash_find(&v4, nullptr), c.make == flow6 ? 0 : -1) << c.name;
        ip_core_release();
        ASSERT_EQ(ip_core_init(), 0);
        ASSERT_EQ(hash_add(&v4), 0);
    }
}

TEST_F(FlowTable, HeldLockAllowsDeletion)
{
    st_flow_info r = flow(17, 1);
    ASSERT_EQ(hash_add(&r), 0);
    // hash_del works while the caller holds the lock taken by hash_lock, and the record is gone
    // once the lock is released.
    hash_lock();
    hash_del(&r);
    hash_unlock();
    EXPECT_EQ(hash_find(&r, nullptr), -1);
}

TEST_F(FlowTable, BothDirectionsOfAConnectionMeetInOneRecord)
{
    uint32_t client = pkt::ip(192, 168, 1, 20), server = pkt::ip(192, 168, 1, 1);
    struct Case {
        const char *name;
        pkt::bytes first;  // the packet that opens the flow
        int first_inbound;
        pkt::bytes answer; // the reply, seen in the other direction
    } cases[] = {
        {"inbound SYN, outbound SYN-ACK", pkt::tcp(client, server, 40000, 22, pkt::SYN, 1),
         1, pkt::tcp(server, client, 22, 40000, pkt::SYN | pkt::ACK, 9), },
        {"outbound SYN, inbound SYN-ACK", pkt::tcp(server, client, 40001, 443, pkt::SYN, 1), 0,
         pkt::tcp(client, server, 443, 40001, pkt::SYN | pkt::ACK, 9)},
        {"outbound UDP, inbound answer", pkt::udp(server, client, 5353, 53, {1, 2}), 0,
         pkt::udp(client, server, 53, 5353, {3})},
    };
    // For each case, both packets are keyed with opposite directions. The first FLOW_KEY_LEN bytes
    // of both keys must be equal, the INBOUND flag must be set only when the first packet came in,
    // and the answer must be counted on the opposite side of the stored record.
    for (const auto &c : cases) {
        st_flow_info first{}, answer{};
        ASSERT_EQ(ip_core_make_key(c.first.data(), c.first.size(), c.first_inbound, &first), 0) << c.name;
        ASSERT_EQ(ip_core_make_key(c.answer.data(), c.answer.size(), !c.first_inbound, &answer), 0) << c.name;
        EXPECT_EQ(memcmp(&first, &answer, FLOW_KEY_LEN), 0) << c.name;
        EXPECT_EQ(first.flag, c.first_inbound ? FLOW_FLAG_INBOUND : 0) << c.name;
        ASSERT_EQ(hash_add(&first), 0);
        EXPECT_EQ(hash_count_packet(&answer, !c.first_inbound, static_cast<uint32_t>(c.answer.size())), 0);
        st_flow_info got{};
        ASSERT_EQ(hash_find(&first, &got), 0);
        EXPECT_EQ(c.first_inbound ? pkt::val(got.out_packets) : pkt::val(got.in_packets), 1u) << c.name;
    }
    pkt::bytes bad = pkt::tcp(client, server, 1, 2, pkt::SYN, 1);
    st_flow_info rec{};
    // 22 bytes hold a 20-byte IPv4 header and only the source port, so no key can be made.
    EXPECT_EQ(ip_core_make_key(bad.data(), 22, 1, &rec), -1); // ports cut off
    // A changed first header byte must be refused even at full length.
    bad[0] = 0x65;
    EXPECT_EQ(ip_core_make_key(bad.data(), bad.size(), 1, &rec), -1);
}

// Polls (bounded) until cond holds; false when it never did.
template <class F> bool eventually(F cond)
{
    // Gives up after ten seconds, polling every 20 ms, so a stuck thread fails the test instead of
    // hanging it.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The thread scans at once and then every period, removing idle flows
// while the packet thread adds and counts without losing an update, and
// ends when asked.
TEST_F(FlowTable, AgeingThreadRunsBesideThePacketThreadAndStops)
{
    // Stale flows use n from 100000 up, away from the live ones (0..2999), and are 61 s idle by
    // the time the thread starts. Live flows are added after the clock moved, so they stay fresh.
    constexpr uint32_t stale_base = 100000, stale_n = 500, live_n = 3000;
    for (uint32_t n = 0; n < stale_n; ++n) {
        st_flow_info r = flow(17, stale_base + n);
        ASSERT_EQ(hash_add(&r), 0);
    }
    g_now += 61;

    int32_t stop = 0;
    st_nf_worker_arg arg{&stop, 0};
    std::thread ager(ip_core_tm_task, &arg);
    std::vector<uint32_t> packets(live_n, 0);
    std::mt19937 rng(1);
    // A key is added only when absent, since hash_add resets the counters of an existing key.
    // packets[n] holds the count each live flow must end with, even while the thread scans.
    for (int i = 0; i < 20000; ++i) {
        uint32_t n = rng() % live_n;
        st_flow_info r = flow(17, n);
        if (hash_find(&r, nullptr) != 0) {
            ASSERT_EQ(hash_add(&r), 0);
        }
        ASSERT_EQ(hash_count_packet(&r, 1, 10), 0);
        ++packets[n];
    }
    auto stale_left = [&] {
        uint32_t left = 0;
        for (uint32_t n = 0; n < stale_n; ++n)
            left += present(flow(17, stale_base + n));
        return left;
    };
    EXPECT_TRUE(eventually([&] { return stale_left() == 0; })) << stale_left() << " idle flows left";
    for (uint32_t n = 0; n < live_n; ++n) {
        st_flow_info r = flow(17, n), s{};
        if (packets[n] == 0)
            continue;
        ASSERT_EQ(hash_find(&r, &s), 0) << "live flow " << n << " removed";
        EXPECT_EQ(pkt::val(s.in_packets), packets[n]) << n;
    }

    // The next period finds the rest idle.
    g_now += 61;
    // All live flows now look 61 s idle, so a later scan by the thread must remove them, and
    // eventually bounds the wait.
    EXPECT_TRUE(eventually([] { return ip_core_flow_count() == 0; })) << ip_core_flow_count() << " flows left";

    // The release store lets the thread see the stop flag, and join waits for it to end.
    __atomic_store_n(&stop, 1, __ATOMIC_RELEASE);
    ager.join();
}

// Runs without the fixture. The table is released first so every call runs without one, then
// ip_core_init makes adds work again before the final release.
TEST(FlowTableLifecycle, CallsWithoutATableFailCleanly)
{
    ip_core_release();
    st_flow_info r = flow(6, 1);
    EXPECT_EQ(hash_add(&r), -1);
    EXPECT_EQ(hash_find(&r, nullptr), -1);
    EXPECT_EQ(ip_core_find_hash(0, 0, 0, 0, 6), FLOW_NO_DEVICE);
    ip_hash_scan();
    EXPECT_EQ(ip_core_flow_count(), 0u);
    ASSERT_EQ(ip_core_init(), 0);
    EXPECT_EQ(hash_add(&r), 0);
    ip_core_release();
}

TEST(FlowSwitches, WeakTrustAndMulticast)
{
    // Weak trust starts at 0 in this process. Setting it returns the new value, and the getter
    // follows.
    EXPECT_EQ(ip_core_get_weak_config(), 0);
    EXPECT_EQ(ip_core_set_weak_trust(1), 1);
    EXPECT_EQ(ip_core_get_weak_config(), 1);
    EXPECT_EQ(ip_core_set_weak_trust(0), 0);
    struct {
        uint32_t addr;
        int multicast;
    } cases[] = {
        {pkt::ip(223, 255, 255, 255), 0}, {pkt::ip(224, 0, 0, 0), 1},   {pkt::ip(239, 255, 255, 250), 1},
        {pkt::ip(240, 0, 0, 1), 0},       {pkt::ip(10, 224, 0, 1), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_multicast_ipv4(pkt::val(c.addr)), c.multicast) << std::hex << pkt::val(c.addr);
}

TEST(Checksums, MatchRfc1071OnKnownAndRandomData)
{
    // The worked example of RFC 1071 (sum 0xddf2) and a textbook IPv4 header.
    const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The result's bytes are compared as laid out in memory, which pins the checksum to network
    // order on any host. 0x220D is the complement of the sum 0xddf2.
    uint16_t c = calculate_icmp_checksum(rfc, sizeof(rfc));
    uint8_t field[2];
    memcpy(field, &c, 2);
    EXPECT_EQ(field[0], 0x22);
    EXPECT_EQ(field[1], 0x0D);
    uint8_t hdr[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                     0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    // The header's checksum field, bytes 10 and 11, is zero during the computation, then the
    // result is stored there.
    c = compute_ip_checksum(hdr, sizeof(hdr));
    memcpy(hdr + 10, &c, 2);
    EXPECT_EQ(hdr[10], 0xb8);
    EXPECT_EQ(hdr[11], 0x61);

    std::mt19937 rng(7);
    // Each length gets one extra byte so that starting at offset 1 still covers len - start bytes.
    // The result is read back as a big-endian number before the comparison.
    for (size_t len = 0; len < 300; ++len) {
        std::vector<uint8_t> data(len + 1);
        for (auto &b : data)
            b = static_cast<uint8_t>(rng());
        // Odd lengths and odd start addresses alike.
        for (size_t start = 0; start < 2 && start <= len; ++start) {
            uint16_t got = calculate_icmp_checksum(data.data() + start, len - start);
            uint8_t wire[2];
            memcpy(wire, &got, 2);
            EXPECT_EQ(static_cast<uint16_t>(wire[0] << 8 | wire[1]), pkt::ref_csum(data.data() + start, len - start))
                << "length " << len - start;
        }
    }
}

TEST(Checksums, TransportChecksumsValidateAndCheckBounds)
{
    uint32_t a = pkt::ip(10, 0, 0, 1), b = pkt::ip(10, 0, 0, 2);
    pkt::bytes t = pkt::tcp(a, b, 1000, 80, pkt::ACK, 5, {}, {1, 2, 3}); // odd segment length
    // Byte 16 of the TCP header, after the 20-byte IPv4 header, is the checksum. Spoiling it
    // checks that compute_tcp_checksum writes a fresh one that pkt::l4_ok accepts.
    t[20 + 16] ^= 0xFF;
    ASSERT_EQ(compute_tcp_checksum(t.data(), t.size(), t.data() + 20), 0);
    EXPECT_TRUE(pkt::l4_ok(t));

    pkt::bytes u = pkt::udp(a, b, 53, 53, {9, 9, 9});
    // Zeroing both bytes of the UDP checksum field checks the same thing for UDP.
    u[20 + 6] = u[20 + 7] = 0;
    ASSERT_EQ(compute_udp_checksum(u.data(), u.size(), u.data() + 20), 0);
    EXPECT_TRUE(pkt::l4_ok(u));

    // keep shows that the failing calls below leave the packet untouched.
    pkt::bytes keep = t;
    EXPECT_EQ(compute_tcp_checksum(t.data(), t.size() - 1, t.data() + 20), -1); // total length beyond the bytes
    EXPECT_EQ(compute_tcp_checksum(t.data(), t.size(), t.data() + 24), -1);     // not the transport header
    EXPECT_EQ(compute_tcp_checksum(nullptr, t.size(), t.data() + 20), -1);
    EXPECT_EQ(t, keep);
}

} // namespace
