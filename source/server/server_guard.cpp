/*
 * Keeps the controller's process-wide guard state, each part behind its own lock: refusal counters
 * as atomics, one rate table per kind of rated work, challenge windows per device and address, and
 * the registration backoff table. The rate and backoff tables are created on first use with the
 * default limits; server_guard_configure then updates the rate tables and the process limits of
 * later services. server_guard_reset frees or clears all of it, so the next use starts again from
 * the defaults.
 */
#include "server_guard.h"

#include "backoff_table.h"
#include "dev_log.h"
#include "server_tcp.h"
#include "zut.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// One counter per SRV_REFUSED_* index, raised with relaxed atomics and read without a lock.
std::array<std::atomic<uint64_t>, SRV_REFUSED_COUNT> s_refused{};

// Both arrays are indexed by the SRV_RATE_* ids and must stay in that order.
const char *const k_rate_names[SRV_RATE_COUNT] = {"registration first exchange", "registration second request",
                                                  "authentication"};
constexpr int k_rate_refusal[SRV_RATE_COUNT] = {SRV_REFUSED_REG_FIRST, SRV_REFUSED_REG_DATA, SRV_REFUSED_AUTH};

// The tables live as long as the process: service threads are never
// stopped by anything that frees them.
std::mutex s_mu;
st_rate_table *s_rates[SRV_RATE_COUNT] = {};

// The second a device's window began at one address and the challenges counted since.
struct chal_window {
    uint32_t start;
    uint32_t count;
};
std::mutex s_chal_mu;
std::unordered_map<std::string, chal_window> *s_chal = nullptr;
// The second of the last sweep of ended windows; it limits sweeps to one per second.
uint32_t s_chal_purged = 0;

std::mutex s_reg_mu;
st_backoff_table *s_reg = nullptr;

st_backoff_cfg reg_cfg(uint32_t free_fails, uint32_t wait_max)
{
    st_backoff_cfg cfg{};
    cfg.free_fails = free_fails;
    cfg.base = 1;
    cfg.max = wait_max;
    cfg.forget = SRV_GUARD_REG_FORGET;
    cfg.log_every = 60;
    cfg.max_sources = SRV_GUARD_REG_SOURCES;
    return cfg;
}

// Created on first use; when creation fails s_reg stays null and the next call tries again.
st_backoff_table *reg_table()
{
    std::lock_guard<std::mutex> g(s_reg_mu);
    if (!s_reg) {
        st_backoff_cfg cfg = reg_cfg(SRV_GUARD_REG_FREE, SRV_GUARD_REG_WAIT_MAX);
        s_reg = backoff_table_new(&cfg);
    }
    return s_reg;
}

void reg_log(uint32_t source, const st_backoff_note &note)
{
    if (!note.log)
        return;
    char ip[32];
    dev_log_err(LOG_CODE_ERROR, "registration: %u failed attempts from %s; its next is checked in %u s", note.attempts,
                zut_ip_addr_to_str(source, ip), note.wait);
}

// rate is not range-checked here; server_guard_take checks it, and server_guard_configure stays
// within SRV_RATE_COUNT. Tables are built from the default limits, so after a reset the configured
// rates are gone until configure runs again.
st_rate_table *rates(int rate)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_rates[rate]) {
        st_dev_ini_limits lim;
        dev_ini_default_limits(&lim);
        st_server_guard_cfg cfg;
        server_guard_cfg_from_ini(&lim, &cfg);
        s_rates[rate] = rate_table_new(&cfg.rates[rate], SRV_GUARD_SOURCES);
    }
    return s_rates[rate];
}

// Negative settings clamp to 0, a burst to at least 1; total_burst is two seconds' worth: 600 per
// minute gives 600 / 30 = 20.
st_rate_cfg rate_of(int32_t per_min, int32_t burst, int32_t total_per_min)
{
    st_rate_cfg r{};
    r.per_min = static_cast<uint32_t>(std::max(per_min, 0));
    r.burst = static_cast<uint32_t>(std::max(burst, 1));
    r.total_per_min = static_cast<uint32_t>(std::max(total_per_min, 0));
    r.total_burst = std::max<uint32_t>(r.total_per_min / 30, 1);
    return r;
}

} // namespace

extern "C" {

void server_guard_cfg_from_ini(const st_dev_ini_limits *limits, st_server_guard_cfg *out)
{
    if (!limits || !out)
        return;
    const st_dev_ini_limits &l = *limits;
    // Zero or negative configuration values become 1.
    out->max_conn_service = static_cast<uint32_t>(std::max(l.max_conn_service, 1));
    out->max_conn_source = static_cast<uint32_t>(std::max(l.max_conn_source, 1));
    out->msg_timeout = static_cast<uint32_t>(std::max(l.msg_timeout, 1));
    out->auth_timeout = static_cast<uint32_t>(std::max(l.auth_timeout, 1));
    out->rates[SRV_RATE_REG_FIRST] = rate_of(l.reg_rate, l.reg_burst, l.reg_rate_total);
    out->rates[SRV_RATE_REG_DATA] = rate_of(l.reg_data_rate, l.reg_data_burst, l.reg_rate_total);
    out->rates[SRV_RATE_AUTH] = rate_of(l.auth_rate, l.auth_burst, l.auth_rate_total);
}

void server_guard_configure(const st_server_guard_cfg *cfg)
{
    if (!cfg)
        return;
    for (int r = 0; r < SRV_RATE_COUNT; ++r)
        rate_table_configure(rates(r), &cfg->rates[r]);
    st_tcp_svc_limits lim;
    tcp_svc_default_limits(&lim);
    lim.max_conns = cfg->max_conn_service;
    lim.max_conns_per_source = cfg->max_conn_source;
    lim.msg_deadline = cfg->msg_timeout;
    lim.auth_deadline = cfg->auth_timeout;
    tcp_svc_set_process_limits(&lim);
}

int server_guard_take(int rate, uint32_t source)
{
    // An unknown rate id is never limited.
    if (rate < 0 || rate >= SRV_RATE_COUNT)
        return 1;
    if (rate_table_take(rates(rate), source, zut_get_cur_timestamp()))
        return 1;
    server_guard_count(k_rate_refusal[rate]);
    // dev_log_limit is keyed by rate, so each rate's refusals are logged separately, while every
    // refusal is still counted.
    if (dev_log_limit(DEV_LOG_KIND_RATE_REFUSED, static_cast<unsigned>(rate))) {
        char ip[32];
        dev_log_err(LOG_CODE_ERROR, "%s over its rate, refused: %s", k_rate_names[rate],
                    zut_ip_addr_to_str(source, ip));
    }
    return 0;
}

int server_guard_challenge(const char *finger, uint32_t source, uint32_t window, uint32_t max)
{
    if (!finger)
        return 0;
    // The key is the fingerprint, at most 32 characters, followed by the four raw bytes of the
    // address, so one device has a separate window at each address.
    std::string key(finger, strnlen(finger, 32));
    key.append(reinterpret_cast<const char *>(&source), sizeof(source));
    uint32_t now = zut_get_cur_timestamp();
    bool over = false;
    {
        std::lock_guard<std::mutex> g(s_chal_mu);
        if (!s_chal)
            s_chal = new (std::nothrow) std::unordered_map<std::string, chal_window>();
        // When the map cannot be allocated the challenge is let through.
        if (!s_chal)
            return 1;
        auto it = s_chal->find(key);
        if (it == s_chal->end()) {
            // Full: windows that have ended go, at most once a second; a
            // pair that still finds no room is not held back (the
            // per-address rates still are).
            if (s_chal->size() >= SRV_GUARD_CHAL_PAIRS && s_chal_purged != now) {
                s_chal_purged = now;
                for (auto p = s_chal->begin(); p != s_chal->end();)
                    p = now - p->second.start > window ? s_chal->erase(p) : std::next(p);
            }
            if (s_chal->size() >= SRV_GUARD_CHAL_PAIRS)
                return 1;
            try {
                it = s_chal->emplace(key, chal_window{now, 0}).first;
            } catch (...) {
                return 1;
            }
        }
        chal_window &w = it->second;
        // Unsigned, like the idle times: a start after now begins anew too.
        if (now - w.start > window) {
            w.start = now;
            w.count = 0;
        }
        // Counted before comparing: with max 5 the sixth challenge in a window is the first one
        // refused, and the count keeps rising while refusals continue.
        over = ++w.count > max;
    }
    if (!over)
        return 1;
    server_guard_count(SRV_REFUSED_CHALLENGE);
    // Logged under index SRV_RATE_COUNT, one past the rate ids, so challenge refusals are
    // throttled apart from the rates.
    if (dev_log_limit(DEV_LOG_KIND_RATE_REFUSED, SRV_RATE_COUNT)) {
        char ip[32];
        dev_log_err(LOG_CODE_ERROR, "challenge limit reached: %.32s from %s", finger, zut_ip_addr_to_str(source, ip));
    }
    return 0;
}

int server_guard_reg_admit(uint32_t source)
{
    st_backoff_note note;
    // Nonzero admits the attempt; a refused attempt is logged only when the table's note asks for
    // a line.
    if (backoff_table_admit(reg_table(), source, zut_get_cur_timestamp(), &note))
        return 1;
    reg_log(source, note);
    return 0;
}

void server_guard_reg_failed(uint32_t source)
{
    st_backoff_note note;
    backoff_table_fail(reg_table(), source, zut_get_cur_timestamp(), &note);
    reg_log(source, note);
}

void server_guard_reg_limits(uint32_t free_fails, uint32_t wait_max)
{
    st_backoff_cfg cfg = reg_cfg(free_fails, wait_max);
    backoff_table_configure(reg_table(), &cfg);
}

uint64_t server_guard_reg_failures(void)
{
    return backoff_table_failed(reg_table());
}

uint32_t server_guard_reg_waiting(void)
{
    return static_cast<uint32_t>(backoff_table_waiting(reg_table(), zut_get_cur_timestamp()));
}

void server_guard_count(int what)
{
    if (what >= 0 && what < SRV_REFUSED_COUNT)
        s_refused[static_cast<size_t>(what)].fetch_add(1, std::memory_order_relaxed);
}

uint64_t server_guard_refused(int what)
{
    return what >= 0 && what < SRV_REFUSED_COUNT ? s_refused[static_cast<size_t>(what)].load() : 0;
}

void server_guard_reset(void)
{
    // Counters are zeroed first; the rate and backoff tables are freed, so later calls create them
    // again with the defaults, and challenge windows are only cleared, keeping the map.
    for (auto &c : s_refused)
        c.store(0);
    {
        std::lock_guard<std::mutex> g(s_mu);
        for (auto &t : s_rates) {
            rate_table_free(t);
            t = nullptr;
        }
    }
    {
        std::lock_guard<std::mutex> g(s_chal_mu);
        if (s_chal)
            s_chal->clear();
        s_chal_purged = 0;
    }
    {
        std::lock_guard<std::mutex> g(s_reg_mu);
        backoff_table_free(s_reg);
        s_reg = nullptr;
    }
    tcp_svc_set_process_limits(nullptr);
}

} // extern "C"
