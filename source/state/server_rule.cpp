/*
 * Keeps the controller's per-device, per-group, IPv4 and IPv6 rule tables, and judges inbound flow
 * records against them. Each table has a build copy that loaders append to under one mutex, and an
 * immutable active copy that the checks read under another. A change call freezes the build into a
 * new active copy, swaps it in and frees the old one, so adding entries has to come before the
 * matching change call. Per-device group and enabled flags live in atomic arrays that the registry
 * sets, and the checks read them without locks. Each check either writes its decision source and
 * drop bit into the record's state byte or reports no decision.
 */
#include "server_rule.h"

#include "dev_log.h"
#include "dev_rule_ini.h"
#include "dev_sys.h"
#include "ip_core_flow.h"
#include "server_key_pool.h"
#include "spa_replay.h"
#include "zut.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

// One list per group number, so indexes 1..SRV_MAX_GROUP are valid and start gets SRV_MAX_GROUP +
// 2 entries.
constexpr uint32_t k_grp_lists = SRV_MAX_GROUP + 1; // list 0 (no group) stays empty
// The state bits that set_verdict rewrites: the decision source and the drop bit. Other state bits
// are kept.
constexpr uint8_t k_state_verdict_mask = FLOW_SRC_MASK | FLOW_STATE_DROP;
// Caps how many devices, address ranges and ports of one rule section are read, whatever counts
// the image claims.
constexpr int k_sec_list_max = RULE_LIST_MAX;
constexpr uint8_t k_proto_icmpv6 = 58;

// What the device and group lists keep per entry; the index is the list.
struct port_rule {
    uint16_t port_low;
    uint16_t port_high;
    uint8_t proto;
    // 0 permit, 1 deny; the add functions refuse anything above RULE_ACTION_DENY.
    uint8_t action;
};

struct ipv4_rule {
    uint32_t addr_low;
    uint32_t addr_high;
    uint16_t port_low;
    uint16_t port_high;
    uint8_t proto_low;
    uint8_t proto_high;
    uint8_t action;
    uint8_t pad;
};

// Lists in one array: list i is entries[start[i] .. start[i + 1]), in the
// order the entries were added. Immutable once active.
struct indexed_lists {
    // Holds lists + 1 offsets; start[0] is 0 and the last offset equals entries.size().
    std::vector<uint32_t> start;
    std::vector<port_rule> entries;
};

struct ipv4_list {
    std::vector<ipv4_rule> entries;
};

struct ipv6_rule {
    uint8_t addr_low[16];
    uint8_t addr_high[16];
    uint16_t port_low;
    uint16_t port_high;
    uint8_t proto_low;
    uint8_t proto_high;
    uint8_t action;
};

struct ipv6_list {
    std::vector<ipv6_rule> entries;
};

struct indexed_item {
    uint32_t list;
    port_rule rule;
};

// One table: the copy being built and the active copy, each under its own
// mutex so that building never blocks the packet thread.
template <class Active, class Item>
struct table {
    std::mutex build_mu;
    std::vector<Item> build;
    // Tells an emptied build (no add since the last swap or drop) apart from a built one.
    // change_list then installs no table instead of an empty one.
    bool has_build = false;
    std::mutex active_mu;
    // Null means no table, and each check then behaves as if no entry matched.
    std::unique_ptr<const Active> active;
};

table<indexed_lists, indexed_item> s_grp;
table<indexed_lists, indexed_item> s_dev;
table<ipv4_list, ipv4_rule> s_ipv4;
table<ipv6_list, ipv6_rule> s_ipv6;

// Group of each device id, 0 for none; an index is always below SRV_MAX_DEVICES because rec_grp_id
// and the checks bound it.
std::array<std::atomic<uint8_t>, SRV_MAX_DEVICES> s_dev_grp{};
// 1 while the registry says the id holds a device in state normal.
std::array<std::atomic<uint8_t>, SRV_MAX_DEVICES> s_dev_normal{};
// Holds RULE_ACTION_PERMIT or RULE_ACTION_DENY only, since rec_global_action maps every other
// value to permit.
std::atomic<uint32_t> s_global_action{0};
std::atomic<uint32_t> s_refresh_tm{0};
std::atomic<int32_t> s_rule_count{0}; // sections of the loaded rule set
// Totals copied from the loaded image as they stand; they are not recounted from the entries that
// were added.
std::atomic<int> s_white_dev{0};
std::atomic<int> s_white_ip{0};
// Keeps two loads from mixing their entries in the build copies.
std::mutex s_load_mu;

template <class Active, class Item>
int add_item(table<Active, Item> &t, const Item &item)
{
    // On no memory, push_back leaves the build and has_build unchanged, so the caller sees -1 and
    // the entry is lost.
    try {
        std::lock_guard<std::mutex> g(t.build_mu);
        t.build.push_back(item);
        t.has_build = true;
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

template <class Active, class Item>
void drop_build(table<Active, Item> &t)
{
    // Declared before the guard, so it is destroyed after the mutex is released and the old
    // entries are freed outside the lock.
    std::vector<Item> old;
    std::lock_guard<std::mutex> g(t.build_mu);
    old.swap(t.build);
    t.has_build = false;
}

// Stable bucketing by list keeps each list in insertion order.
std::unique_ptr<const indexed_lists> freeze(const std::vector<indexed_item> &items, uint32_t lists)
{
    // Counting sort by list. Example with lists = 3 and items a (list 1), b (list 2), c (list 1):
    // the counts give start = [0,0,2,1], the prefix sums give [0,0,2,3], and next = [0,0,2]. That
    // places a at 0, b at 2 and c at 1, so list 1 is a,c in the order they were added. Every
    // it.list must be below lists, which the add functions ensure.
    auto out = std::make_unique<indexed_lists>();
    out->start.assign(lists + 1, 0);
    for (const indexed_item &it : items)
        ++out->start[it.list + 1];
    for (uint32_t i = 0; i < lists; ++i)
        out->start[i + 1] += out->start[i];
    out->entries.resize(items.size());
    std::vector<uint32_t> next(out->start.begin(), out->start.end() - 1);
    for (const indexed_item &it : items)
        out->entries[next[it.list]++] = it.rule;
    return out;
}

std::unique_ptr<const ipv4_list> freeze(const std::vector<ipv4_rule> &items, uint32_t)
{
    auto out = std::make_unique<ipv4_list>();
    out->entries = items;
    return out;
}

std::unique_ptr<const ipv6_list> freeze(const std::vector<ipv6_rule> &items, uint32_t)
{
    auto out = std::make_unique<ipv6_list>();
    out->entries = items;
    return out;
}

template <class Active, class Item>
void change_list(table<Active, Item> &t, uint32_t lists)
{
    // The build is taken whole under build_mu, so adds made after this point go to the next build
    // and not to the table being frozen here.
    std::vector<Item> items;
    bool had;
    {
        std::lock_guard<std::mutex> g(t.build_mu);
        items.swap(t.build);
        had = t.has_build;
        t.has_build = false;
    }
    std::unique_ptr<const Active> next;
    if (had) {
        try {
            // Freezing runs outside both mutexes, so neither adders nor the packet thread wait on
            // the copy. On failure the taken items are dropped with the local vector and the
            // previous active table stays.
            next = freeze(items, lists);
        } catch (const std::bad_alloc &) {
            dev_log_err(LOG_CODE_ERROR, "rule table swap: out of memory, previous rules stay");
            return;
        }
    }
    {
        std::lock_guard<std::mutex> g(t.active_mu);
        // Only the pointer swap is under active_mu. With no build, next is null and the table
        // becomes absent.
        next.swap(t.active);
    }
    // next now holds the replaced table: freed here, after the mutex.
    next.reset();
    // Updated on every swap, including one that empties a table; a failed freeze returns before
    // this and leaves the time unchanged.
    s_refresh_tm.store(zut_get_cur_timestamp());
}

// The protocol a rule names for the record: ICMPv6 is what "icmp" (1)
// means over IPv6, so rules for ICMP cover echo over both families.
uint8_t rule_proto_alias(const st_flow_info *rec)
{
    // For IPv4 records this returns rec->proto itself, so the alias adds nothing there. For IPv6
    // it maps 58 to RULE_PROTO_ICMP, so a rule naming protocol 1 also matches ICMPv6.
    return rec->family == FLOW_FAMILY_V6 && rec->proto == k_proto_icmpv6 ? RULE_PROTO_ICMP : rec->proto;
}

// First entry of list idx matching protocol (or its alias) and port: its
// action, or -1.
int walk(const indexed_lists &t, uint32_t idx, uint8_t proto, uint8_t alias, uint16_t port)
{
    // The list's entries are checked in insertion order and the first match wins. Protocol 0 in an
    // entry matches any protocol. The caller must hold active_mu and pass idx below the list count
    // the table was frozen with.
    const port_rule *p = t.entries.data() + t.start[idx];
    const port_rule *end = t.entries.data() + t.start[idx + 1];
    for (; p != end; ++p) {
        if ((p->proto == 0 || p->proto == proto || p->proto == alias) && p->port_low <= port && port <= p->port_high)
            return p->action;
    }
    return -1;
}

void set_verdict(st_flow_info *rec, uint8_t src, int action)
{
    // Example: action 1 (deny) clears the old source and drop bits, then sets src and
    // FLOW_STATE_DROP. Action 0 sets src alone, so a permit never leaves a drop bit behind.
    rec->state = static_cast<uint8_t>((rec->state & ~k_state_verdict_mask) | src | ((action & 1) ? FLOW_STATE_DROP : 0));
}

// The control identity is for the controller's own TCP services: the
// registration port and the control port up to 100 above it.
bool in_control_window(const st_flow_info *rec)
{
    if (rec->proto != RULE_PROTO_TCP)
        return false;
    // With no system info, the control identity gets no window and the device check returns no
    // decision.
    const st_dev_sys_info *sys = dev_sys_get_info();
    if (!sys)
        return false;
    // Ports not loaded yet (0) open no window.
    uint32_t port = rec->local_port;
    uint32_t cmd = sys->cmd_port;
    return (sys->reg_port != 0 && port == sys->reg_port) ||
           (cmd != 0 && port >= cmd && port <= cmd + SRV_CTRL_PORT_WINDOW);
}

// Sections with protocol 0 or above 255 (other than RULE_PROTO_ALL) are skipped whole by the
// loader and not counted.
bool valid_proto(uint32_t proto) { return (proto >= 1 && proto <= 255) || proto == RULE_PROTO_ALL; }

void add_dev_entry(int32_t entry, uint8_t proto, uint8_t action, uint16_t port_low, uint16_t port_high)
{
    // RULE_DEV_ALL goes to device list 0, which applies to every device. Values
    // 1..RULE_DEV_GROUP_BASE-1 are device ids, and add_dev_rule refuses those of SRV_MAX_DEVICES
    // or more. Values above the base name group entry - base; for example base + 5 is group 5. The
    // base itself and any other value are ignored.
    if (entry == RULE_DEV_ALL || (entry >= 1 && entry < RULE_DEV_GROUP_BASE)) {
        st_srv_dev_rule r{entry == RULE_DEV_ALL ? 0u : static_cast<uint32_t>(entry), proto, action, port_low,
                          port_high};
        server_rule_add_dev_rule(&r);
    } else if (entry > RULE_DEV_GROUP_BASE) {
        uint32_t group = static_cast<uint32_t>(entry - RULE_DEV_GROUP_BASE);
        // A group number that does not fit 16 bits is clamped to 0xFFFF, which add_grp_rule then
        // refuses as above SRV_MAX_GROUP.
        st_srv_grp_rule r{static_cast<uint16_t>(group > 0xFFFF ? 0xFFFF : group), proto, action, port_low,
                          port_high};
        server_rule_add_grp_rule(&r);
    }
}

void load_dev_list(const st_rule_sec &sec, const int32_t *list, uint32_t count, uint8_t action)
{
    uint8_t proto = static_cast<uint8_t>(sec.protocol);
    // Only TCP and UDP sections use their port list. Every other protocol gets one entry with port
    // range 0..0.
    bool ported = sec.protocol == RULE_PROTO_TCP || sec.protocol == RULE_PROTO_UDP;
    int n = static_cast<int>(std::min<uint32_t>(count, k_sec_list_max));
    int ports = static_cast<int>(std::min<uint32_t>(sec.port_cnt, k_sec_list_max));
    for (int k = 0; k < n; ++k) {
        int32_t e = list[k];
        if (e == 0)
            continue;
        // Without ports the rule covers the flow's pseudo-port 0 (ICMP).
        if (!ported) {
            add_dev_entry(e, proto, action, 0, 0);
            continue;
        }
        // One device entry per nonzero port pair. A TCP or UDP section with no nonzero ports adds
        // nothing for its devices.
        for (int p = 0; p < ports; ++p) {
            if (sec.port_start[p] != 0)
                add_dev_entry(e, proto, action, sec.port_start[p], sec.port_end[p]);
        }
    }
}

void load_ip6_list(const st_rule_sec &sec, const st_rule_ip6_list &list, uint8_t action)
{
    bool all = sec.protocol == RULE_PROTO_ALL;
    // RULE_PROTO_ALL becomes the protocol range 1..255, so a rule for all protocols can still
    // match alias 1 for ICMPv6 records.
    uint8_t proto_low = all ? 1 : static_cast<uint8_t>(sec.protocol);
    uint8_t proto_high = all ? 255 : static_cast<uint8_t>(sec.protocol);
    bool ported = sec.protocol == RULE_PROTO_TCP || sec.protocol == RULE_PROTO_UDP;
    // IPv6 ranges are capped by RULE_LIST6_MAX, not by the per-section cap, while ports still use
    // the section cap.
    int n = static_cast<int>(std::min<uint32_t>(list.cnt, RULE_LIST6_MAX));
    int ports = static_cast<int>(std::min<uint32_t>(sec.port_cnt, k_sec_list_max));
    for (int k = 0; k < n; ++k) {
        st_srv_ipv6_rule r{};
        r.action = action;
        r.proto_low = proto_low;
        r.proto_high = proto_high;
        memcpy(r.addr_low, list.start[k], sizeof(r.addr_low));
        memcpy(r.addr_high, list.end[k], sizeof(r.addr_high));
        // Non-TCP/UDP rules cover every port, unlike device entries, which cover only port 0.
        r.port_low = 0;
        r.port_high = 65535;
        if (!ported) {
            server_rule_add_ipv6_rule(&r);
            continue;
        }
        for (int p = 0; p < ports; ++p) {
            if (sec.port_start[p] == 0)
                continue;
            r.port_low = sec.port_start[p];
            r.port_high = sec.port_end[p];
            server_rule_add_ipv6_rule(&r);
        }
    }
}

void load_ip_list(const st_rule_sec &sec, const uint32_t *lows, const uint32_t *highs, uint32_t count,
                  uint8_t action)
{
    bool all = sec.protocol == RULE_PROTO_ALL;
    uint8_t proto_low = all ? 1 : static_cast<uint8_t>(sec.protocol);
    uint8_t proto_high = all ? 255 : static_cast<uint8_t>(sec.protocol);
    bool ported = sec.protocol == RULE_PROTO_TCP || sec.protocol == RULE_PROTO_UDP;
    int n = static_cast<int>(std::min<uint32_t>(count, k_sec_list_max));
    int ports = static_cast<int>(std::min<uint32_t>(sec.port_cnt, k_sec_list_max));
    for (int k = 0; k < n; ++k) {
        // A range with both bounds 0 is an empty slot and is skipped; a range with only one bound
        // 0 is still added.
        if (lows[k] == 0 && highs[k] == 0)
            continue;
        // Example: a TCP section with ports (80,80), (0,0), (443,445) and two address ranges adds
        // four IPv4 entries, two per range, because the zero port pair is skipped.
        st_srv_ipv4_rule r{action, proto_low, proto_high, lows[k], highs[k], 0, 65535};
        if (!ported) {
            server_rule_add_ipv4_rule(&r);
            continue;
        }
        for (int p = 0; p < ports; ++p) {
            if (sec.port_start[p] == 0)
                continue;
            r.port_low = sec.port_start[p];
            r.port_high = sec.port_end[p];
            server_rule_add_ipv4_rule(&r);
        }
    }
}

// A valid token of a disabled device (or one waiting for registration, or
// of an id that holds none) counts for nothing and the address rules
// decide; the decision says so, or the filter line could not tell it from
// an unknown address.
uint8_t address_source(const st_flow_info *rec, uint8_t src)
{
    if (!(rec->state & FLOW_STATE_VERIFIED) || rec->dev_id == 0 || rec->dev_id >= SRV_MAX_DEVICES)
        return src;
    // Relaxed loads are enough because each flag is a standalone byte and no other data is
    // published through it.
    return s_dev_normal[static_cast<uint32_t>(rec->dev_id)].load(std::memory_order_relaxed) ? src : FLOW_SRC_DEV_OFF;
}

int check_ipv6_rule(st_flow_info *rec)
{
    const uint8_t *addr = rec->remote6;
    const uint16_t port = rec->local_port;
    const uint8_t proto = rec->proto;
    const uint8_t alias = rule_proto_alias(rec);
    int r = -1;
    {
        std::lock_guard<std::mutex> g(s_ipv6.active_mu);
        if (s_ipv6.active) {
            for (const ipv6_rule &e : s_ipv6.active->entries) {
                bool proto_in = (e.proto_low <= proto && proto <= e.proto_high) ||
                                (e.proto_low <= alias && alias <= e.proto_high);
                if (proto_in && e.port_low <= port && port <= e.port_high &&
                    memcmp(e.addr_low, addr, 16) <= 0 && memcmp(addr, e.addr_high, 16) <= 0) {
                    r = e.action;
                    break;
                }
            }
        }
    }
    if (r >= 0) {
        // IPv6 address matches report FLOW_SRC_IPV4 as their source, the same as IPv4 matches.
        set_verdict(rec, address_source(rec, FLOW_SRC_IPV4), r);
        return r;
    }
    int action = static_cast<int>(s_global_action.load());
    set_verdict(rec, address_source(rec, FLOW_SRC_GLOBAL), action);
    return action;
}

} // namespace

extern "C" {

int server_rule_init(void)
{
    // Holding the load mutex keeps a rule load from interleaving with the reset. The old active
    // tables are moved into locals and freed when the function returns, outside every active_mu.
    std::lock_guard<std::mutex> g(s_load_mu);
    drop_build(s_grp);
    drop_build(s_dev);
    drop_build(s_ipv4);
    drop_build(s_ipv6);
    std::unique_ptr<const indexed_lists> old_grp, old_dev;
    std::unique_ptr<const ipv4_list> old_ipv4;
    std::unique_ptr<const ipv6_list> old_ipv6;
    {
        std::lock_guard<std::mutex> a(s_grp.active_mu);
        old_grp.swap(s_grp.active);
    }
    {
        std::lock_guard<std::mutex> a(s_dev.active_mu);
        old_dev.swap(s_dev.active);
    }
    {
        std::lock_guard<std::mutex> a(s_ipv4.active_mu);
        old_ipv4.swap(s_ipv4.active);
    }
    {
        std::lock_guard<std::mutex> a(s_ipv6.active_mu);
        old_ipv6.swap(s_ipv6.active);
    }
    for (auto &grp : s_dev_grp)
        grp.store(0, std::memory_order_relaxed);
    // Every id starts not normal, so no device gets device or group rules until the registry
    // records state 0 for it.
    for (auto &normal : s_dev_normal)
        normal.store(0, std::memory_order_relaxed);
    s_global_action.store(0);
    s_refresh_tm.store(0);
    s_white_dev.store(0);
    s_white_ip.store(0);
    // Tokens admitted before are forgotten only here (start), never by a
    // rule load.
    if (spa_replay_init(0) != 0)
        dev_log_err(LOG_CODE_ERROR, "replay table: no memory, tokens are not remembered");
    return server_rule_key_init();
}

int server_rule_add_grp_rule(const st_srv_grp_rule *entry)
{
    // Group 0 means "no group": its list stays empty.
    if (!entry || entry->group == 0 || entry->group > SRV_MAX_GROUP || entry->action > RULE_ACTION_DENY)
        return -1;
    // The group number is the list index, so lists stay within k_grp_lists.
    return add_item(s_grp, indexed_item{entry->group, port_rule{entry->port_low, entry->port_high, entry->proto,
                                                                  entry->action}});
}

int server_rule_add_dev_rule(const st_srv_dev_rule *entry)
{
    if (!entry || entry->dev_id >= SRV_MAX_DEVICES || entry->action > RULE_ACTION_DENY)
        return -1;
    // Device id 0 lands in list 0, the list that the device check falls back to for every device.
    return add_item(s_dev, indexed_item{entry->dev_id, port_rule{entry->port_low, entry->port_high, entry->proto,
                                                                   entry->action}});
}

int server_rule_add_ipv4_rule(const st_srv_ipv4_rule *entry)
{
    if (!entry || entry->action > RULE_ACTION_DENY)
        return -1;
    return add_item(s_ipv4, ipv4_rule{entry->addr_low, entry->addr_high, entry->port_low, entry->port_high,
                                      entry->proto_low, entry->proto_high, entry->action, 0});
}

int server_rule_add_ipv6_rule(const st_srv_ipv6_rule *entry)
{
    if (!entry || entry->action > RULE_ACTION_DENY)
        return -1;
    ipv6_rule r{};
    memcpy(r.addr_low, entry->addr_low, sizeof(r.addr_low));
    memcpy(r.addr_high, entry->addr_high, sizeof(r.addr_high));
    r.port_low = entry->port_low;
    r.port_high = entry->port_high;
    r.proto_low = entry->proto_low;
    r.proto_high = entry->proto_high;
    r.action = entry->action;
    return add_item(s_ipv6, r);
}

void server_rule_change_grp_list(void) { change_list(s_grp, k_grp_lists); }
void server_rule_change_dev_list(void) { change_list(s_dev, SRV_MAX_DEVICES); }
void server_rule_change_ipv4_list(void) { change_list(s_ipv4, 1); }
void server_rule_change_ipv6_list(void) { change_list(s_ipv6, 1); }

int server_rule_rec_global_action(uint32_t action)
{
    // Stored normalised so that checks returning this value always yield 0 or 1.
    s_global_action.store(action == RULE_ACTION_DENY ? RULE_ACTION_DENY : RULE_ACTION_PERMIT);
    return 0;
}

uint32_t server_rule_get_global_action(void) { return s_global_action.load(); }

int server_rule_rec_grp_id(uint32_t dev_id, uint32_t group)
{
    if (dev_id >= SRV_MAX_DEVICES || group > SRV_MAX_GROUP)
        return -1;
    // The group fits in uint8_t because the bound above caps it at SRV_MAX_GROUP.
    s_dev_grp[dev_id].store(static_cast<uint8_t>(group), std::memory_order_relaxed);
    return 0;
}

int server_rule_rec_dev_state(uint32_t dev_id, int state)
{
    if (dev_id >= SRV_MAX_DEVICES)
        return -1;
    // Only state 0 sets the flag; disabled, waiting, unused and any other value clear it.
    s_dev_normal[dev_id].store(state == 0 ? 1 : 0, std::memory_order_relaxed);
    return 0;
}

int server_rule_get_grp_id(uint32_t dev_id)
{
    if (dev_id >= SRV_MAX_DEVICES)
        return -1;
    return s_dev_grp[dev_id].load(std::memory_order_relaxed);
}

uint32_t server_rule_get_refresh_tm(void) { return s_refresh_tm.load(); }
int server_rule_get_count(void) { return s_rule_count.load(); }
int server_get_white_dev_in_rules(void) { return s_white_dev.load(); }
int server_get_white_ip_in_rules(void) { return s_white_ip.load(); }
uint64_t server_rule_get_rdns_dev_id(void) { return SRV_CTRL_DEV_ID; }

int server_rule_load_from_image(const st_rule_ini *image)
{
    if (!image || !image->rules)
        return -1;
    std::lock_guard<std::mutex> g(s_load_mu);
    // Any partial build from earlier add calls is discarded first, so the image alone decides the
    // new tables.
    drop_build(s_grp);
    drop_build(s_dev);
    drop_build(s_ipv4);
    drop_build(s_ipv6);
    int32_t sections = 0;
    for (uint32_t id = 0; id < SRV_MAX_RULES_SEC; ++id) {
        const st_rule_sec &sec = image->rules[id];
        // The section is counted before its entries are added, so a section whose entries are all
        // refused or empty still counts.
        if (sec.used != 1 || !valid_proto(sec.protocol))
            continue;
        ++sections;
        // A section for all protocols has address rules only.
        if (sec.protocol != RULE_PROTO_ALL) {
            load_dev_list(sec, sec.white_dev, sec.white_dev_cnt, RULE_ACTION_PERMIT);
            load_dev_list(sec, sec.black_dev, sec.black_dev_cnt, RULE_ACTION_DENY);
        }
        load_ip_list(sec, sec.white_ip_start, sec.white_ip_end, sec.white_ip_cnt, RULE_ACTION_PERMIT);
        load_ip_list(sec, sec.black_ip_start, sec.black_ip_end, sec.black_ip_cnt, RULE_ACTION_DENY);
        load_ip6_list(sec, sec.white_ip6, RULE_ACTION_PERMIT);
        load_ip6_list(sec, sec.black_ip6, RULE_ACTION_DENY);
    }
    // The global action and counts are stored before the swaps, and each table swaps under its own
    // mutex. A check running during a load can therefore see some new tables next to some old
    // ones.
    server_rule_rec_global_action(image->action);
    s_rule_count.store(sections);
    s_white_dev.store(image->white_dev_total);
    s_white_ip.store(image->white_ip_total);
    server_rule_change_grp_list();
    server_rule_change_dev_list();
    server_rule_change_ipv4_list();
    server_rule_change_ipv6_list();
    return 0;
}

int server_rule_check_dev_rule(st_flow_info *rec)
{
    if (!rec)
        return SRV_RULE_NONE;
    // The control identity gets a permit only for TCP to the controller's own ports; any other
    // flow of it is left to later checks.
    if (rec->dev_id == SRV_CTRL_DEV_ID) {
        if (!in_control_window(rec))
            return SRV_RULE_NONE;
        set_verdict(rec, FLOW_SRC_CTRL, SRV_RULE_PERMIT);
        rec->rule_id = 0;
        return SRV_RULE_PERMIT;
    }
    if (rec->dev_id == 0 || rec->dev_id >= SRV_MAX_DEVICES)
        return SRV_RULE_NONE;
    uint32_t id = static_cast<uint32_t>(rec->dev_id);
    // Disabled, waiting and unused slots get no device rules.
    if (!s_dev_normal[id].load(std::memory_order_relaxed))
        return SRV_RULE_NONE;
    int r;
    {
        std::lock_guard<std::mutex> g(s_dev.active_mu);
        if (!s_dev.active)
            return SRV_RULE_NONE;
        uint8_t alias = rule_proto_alias(rec);
        // The device's own list comes first and the all-devices list 0 is the fallback. Example:
        // if list 7 denies TCP 22 and list 0 permits TCP 1..65535, device 7 is denied on port 22
        // and permitted on port 80.
        r = walk(*s_dev.active, id, rec->proto, alias, rec->local_port);
        if (r < 0)
            r = walk(*s_dev.active, 0, rec->proto, alias, rec->local_port);
    }
    if (r < 0) {
        // With no match, only the drop bit is cleared and the source bits keep their old value.
        rec->state = static_cast<uint8_t>(rec->state & ~FLOW_STATE_DROP);
        return SRV_RULE_NONE;
    }
    set_verdict(rec, FLOW_SRC_DEV, r);
    return r;
}

int server_rule_check_grp_rule(st_flow_info *rec)
{
    // Slot 0 is no device (an unverified or weakly trusted flow).
    if (!rec || rec->dev_id == 0 || rec->dev_id >= SRV_MAX_DEVICES)
        return SRV_RULE_NONE;
    // A device that is not enabled has no rights through its group either.
    if (!s_dev_normal[static_cast<uint32_t>(rec->dev_id)].load(std::memory_order_relaxed))
        return SRV_RULE_NONE;
    // The group is read after the normal flag; both are relaxed loads, so changes made by the
    // registry between the two reads can be seen in either order.
    uint32_t group = s_dev_grp[static_cast<uint32_t>(rec->dev_id)].load(std::memory_order_relaxed);
    if (group == 0)
        return SRV_RULE_NONE;
    int r;
    {
        std::lock_guard<std::mutex> g(s_grp.active_mu);
        if (!s_grp.active)
            return SRV_RULE_NONE;
        r = walk(*s_grp.active, group, rec->proto, rule_proto_alias(rec), rec->local_port);
    }
    if (r < 0)
        return SRV_RULE_NONE;
    set_verdict(rec, FLOW_SRC_GROUP, r);
    return r;
}

int server_rule_check_ipv4_rule(st_flow_info *rec)
{
    // Without a record the global action is returned and nothing is written.
    if (!rec)
        return static_cast<int>(s_global_action.load());
    if (rec->family == FLOW_FAMILY_V6)
        return check_ipv6_rule(rec);
    const uint32_t addr = rec->remote_addr;
    const uint16_t port = rec->local_port;
    const uint8_t proto = rec->proto;
    int r = -1;
    {
        std::lock_guard<std::mutex> g(s_ipv4.active_mu);
        if (s_ipv4.active) {
            // Linear first match in the order the entries were added. No protocol alias applies
            // here, because only IPv6 records need one.
            for (const ipv4_rule &e : s_ipv4.active->entries) {
                if (e.proto_low <= proto && proto <= e.proto_high && e.addr_low <= addr && addr <= e.addr_high &&
                    e.port_low <= port && port <= e.port_high) {
                    r = e.action;
                    break;
                }
            }
        }
    }
    if (r >= 0) {
        set_verdict(rec, address_source(rec, FLOW_SRC_IPV4), r);
        return r;
    }
    int action = static_cast<int>(s_global_action.load());
    // With no table or no match, the global action decides and the source says so, unless
    // address_source marks a disabled device's verified flow.
    set_verdict(rec, address_source(rec, FLOW_SRC_GLOBAL), action);
    return action;
}

} // extern "C"
