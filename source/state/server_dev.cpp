/*
 * Keeps the server's in-memory record of registered devices in three structures: a fingerprint
 * index with each device's public and encryption keys and its challenge counter, an online index
 * of last address, times and protocol version that is saved to online.db, and a view array by
 * device id for the management lists. server_hash_init creates all three.
 * server_load_finger_ini_to_hash then rebuilds them from the client table: it drops stale
 * fingerprints, passes keys, groups and states to the rule engine, and merges in the saved online
 * records. Online updates change the online index and the view together and mark online.db dirty.
 * Readers always get copies.
 */
#include "server_dev.h"

#include "auth_lib.h"
#include "dev_log.h"
#include "dev_device_ini.h"
#include "dev_path.h"
#include "hashmap.h"
#include "server_key_pool.h"
#include "server_online_db.h"
#include "server_rule.h"
#include "zut.h"
#include "zut_file.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// SipHash seeds for both index maps; fixed, so hashing is the same in every run.
constexpr uint64_t k_seed0 = 0x1234;
constexpr uint64_t k_seed1 = 0xABCD;
// Initial capacity given to hashmap_new for each index.
constexpr size_t k_index_cap = 10240;
// Usable ids run from 1 to SERVER_DEV_SLOTS - 1; slot 0 of the view and the client table is never
// filled or read.
constexpr uint32_t k_max_id = SERVER_DEV_SLOTS - 1;
// Least gap, in zut_get_cur_timestamp units, between two unchanged count lines of a reload.
constexpr uint32_t k_count_log_period = 300;
// online.db is created readable and writable by its owner only.
constexpr unsigned k_online_db_mode = 0600;

using Finger = std::array<char, 32>;

// Both maps key on an element's first 32 bytes. The probes zero a record and copy the fingerprint
// into its finger field, so lookups compare those bytes.
uint64_t finger_hash(const void *item, uint64_t seed0, uint64_t seed1)
{
    return hashmap_sip(item, 32, seed0, seed1);
}

int finger_compare(const void *a, const void *b, void *)
{
    return memcmp(a, b, 32);
}

// Clears the three pointers before freeing, so the record holds no pointer to freed keys
// afterwards. The public key is freed together with its BIO.
void release_keys(st_srv_finger_rec &rec)
{
    EVP_PKEY *pub = rec.pub_key;
    BIO *bio = rec.pub_key_bio;
    EVP_PKEY *enc = rec.enc_key;
    rec.pub_key = nullptr;
    rec.pub_key_bio = nullptr;
    rec.enc_key = nullptr;
    free_ecc_key_from_mem(pub, bio);
    free_evp_key(enc);
}

// Element free function of the fingerprint map, also called on records that hashmap_set or
// hashmap_delete hand back. It works on a local copy and releases the keys that copy points at.
void finger_element_free(void *item)
{
    st_srv_finger_rec rec;
    memcpy(&rec, item, sizeof(rec));
    release_keys(rec);
}

// Lets a std::unique_ptr own a map, so hashmap_free runs when the pointer is reset or moved out
// and destroyed.
struct MapDeleter {
    void operator()(hashmap *m) const { hashmap_free(m); }
};
using MapPtr = std::unique_ptr<hashmap, MapDeleter>;
using View = std::unique_ptr<st_srv_dev_view_rec[]>;

// Each index and the view have their own mutex, and no code holds two of
// them at once. reload_mu (outermost) serialises reloads; disk_mu keeps
// online.db writes and loads in order and is taken before online_mu.
std::mutex s_init_mu;
// Guards s_p_finger and every field of its records, including the challenge window and count.
std::mutex s_finger_mu;
MapPtr s_p_finger;
// Guards s_p_online and its records.
std::mutex s_online_mu;
MapPtr s_p_online;
// Guards s_p_view, an array of SERVER_DEV_SLOTS records indexed by device id; a record with dev_id
// 0 is an empty slot.
std::mutex s_view_mu;
View s_p_view;
// Also held by server_hash_free, so the indexes cannot be freed between the steps of a reload.
std::mutex s_reload_mu;
std::mutex s_disk_mu;
// online.db lags the online index by at most one batch.
std::atomic<bool> s_online_dirty{false};
std::mutex s_flush_mu;           // one flush at a time
// False until the first successful flush, so that flush ignores the batch gap.
bool s_flushed = false;          // under s_flush_mu
uint32_t s_last_flush = 0;       // under s_flush_mu
// Slots in use at the last completed reload, waiting ones included; s_bound counts only those in
// state normal.
std::atomic<int> s_total{0};
std::atomic<int> s_bound{0};
uint32_t s_last_count_log = 0; // under s_reload_mu
// False until a reload has logged its count line, so the first reload always logs.
bool s_count_logged = false;   // under s_reload_mu

// Copies exactly sizeof(probe.finger) bytes, so the caller's fingerprint must have at least that
// many. No terminator is needed or added.
st_srv_finger_rec finger_probe(const char *finger)
{
    st_srv_finger_rec probe{};
    memcpy(probe.finger, finger, sizeof(probe.finger));
    return probe;
}

st_srv_online_rec online_probe(const char *finger)
{
    st_srv_online_rec probe{};
    memcpy(probe.finger, finger, sizeof(probe.finger));
    return probe;
}

// Example: 0 and SERVER_DEV_SLOTS are rejected; 1 and k_max_id are accepted.
bool valid_id(uint32_t id)
{
    return id >= 1 && id <= k_max_id;
}

// Creates the online record of a fingerprint unless it has one; a record
// that exists gets the current device id. False only when out of memory
// or before initialisation.
bool online_ensure(const char *finger, uint32_t dev_id)
{
    std::lock_guard<std::mutex> g(s_online_mu);
    if (!s_p_online)
        return false;
    st_srv_online_rec probe = online_probe(finger);
    // The record stays in place; only its dev_id follows the caller.
    if (auto *r = static_cast<st_srv_online_rec *>(hashmap_get(s_p_online.get(), &probe))) {
        r->dev_id = dev_id;
        return true;
    }
    probe.dev_id = dev_id;
    hashmap_set(s_p_online.get(), &probe);
    // hashmap_set copies the probe into the map, and hashmap_oom reports whether that insert
    // failed for memory.
    return !hashmap_oom(s_p_online.get());
}

// Applies change to the online record of finger and then to the device's
// view record, each under its own mutex.
template <typename OnlineFn, typename ViewFn>
int online_update(const char *finger, OnlineFn on_online, ViewFn on_view)
{
    // Returns -1 without touching anything when the fingerprint is null, the index is gone, or no
    // online record exists.
    if (!finger)
        return -1;
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> g(s_online_mu);
        if (!s_p_online)
            return -1;
        st_srv_online_rec probe = online_probe(finger);
        auto *r = static_cast<st_srv_online_rec *>(hashmap_get(s_p_online.get(), &probe));
        if (!r)
            return -1;
        on_online(*r);
        // The id is read under s_online_mu and used after it is released, so s_online_mu and
        // s_view_mu are never held together.
        id = r->dev_id;
    }
    // Marked dirty even when the view is not touched, because the online record alone is what
    // online.db is written from.
    s_online_dirty.store(true);
    // An online record whose id is 0 or out of range changes only the online index.
    if (valid_id(id)) {
        std::lock_guard<std::mutex> g(s_view_mu);
        // Only the device that holds the slot now: a stale online record
        // must not touch another device's view.
        if (s_p_view && s_p_view[id].dev_id == id && memcmp(s_p_view[id].finger, finger, 32) == 0)
            on_view(s_p_view[id]);
    }
    // 0 once the online record changed, whether or not the view matched.
    return 0;
}

// The rule engine learns each id's state from here, as it learns its group:
// only a device in state normal gets device and group rules.
void hand_states_to_rules(const st_srv_dev_view_rec *view)
{
    // With a null view (init and free) every id reports SERVER_DEV_STATE_NONE; so does an empty
    // view slot.
    for (uint32_t i = 1; i <= k_max_id; ++i)
        server_rule_rec_dev_state(i, view && view[i].dev_id != 0 ? static_cast<int>(view[i].state)
                                                                  : SERVER_DEV_STATE_NONE);
}

void hand_keys_to_pool(const st_srv_client_rec *c)
{
    for (uint32_t i = 1; i <= k_max_id; ++i) {
        // Example: slot 5 in use with dev_id 7 gets no key for id 5, and neither does a waiting
        // slot. Each id that fails the test is handed null, which clears any key it had.
        bool keyed = c && c[i].used == DEV_CLIENT_USED && c[i].dev_id == i &&
                     (c[i].state == DEV_CLIENT_NORMAL || c[i].state == DEV_CLIENT_DISABLED);
        server_rule_key_set_device(i, keyed ? c[i].finger : nullptr);
    }
}

// Passes the source's byte bound along with the destination size, since client-table fields are
// fixed arrays.
void copy_field(char *field, size_t size, const char *text, size_t text_max)
{
    server_dev_copy_text(field, size, text, text_max);
}

} // namespace

extern "C" {

// Idempotent: a second call returns 0 once the fingerprint index exists. All three structures are
// built before any is published, so a failed call publishes nothing and the unique_ptrs free what
// was built.
int server_hash_init(void)
{
    std::lock_guard<std::mutex> g(s_init_mu);
    {
        std::lock_guard<std::mutex> f(s_finger_mu);
        if (s_p_finger)
            return 0;
    }
    // Only the fingerprint map gets an element free function, because only its records own keys.
    MapPtr finger(hashmap_new(sizeof(st_srv_finger_rec), k_index_cap, k_seed0, k_seed1, finger_hash, finger_compare,
                              finger_element_free, nullptr));
    MapPtr online(hashmap_new(sizeof(st_srv_online_rec), k_index_cap, k_seed0, k_seed1, finger_hash, finger_compare,
                              nullptr, nullptr));
    // Value-initialised, so every dev_id starts at 0 and every slot reads as empty; nothrow turns
    // an allocation failure into a null pointer.
    View view(new (std::nothrow) st_srv_dev_view_rec[SERVER_DEV_SLOTS]());
    if (!finger || !online || !view)
        return -1;
    {
        std::lock_guard<std::mutex> v(s_view_mu);
        s_p_view = std::move(view);
    }
    // Until the first reload, the rule engine sees every id in state none and without a token key.
    hand_states_to_rules(nullptr);
    hand_keys_to_pool(nullptr);
    {
        std::lock_guard<std::mutex> o(s_online_mu);
        s_p_online = std::move(online);
    }
    {
        std::lock_guard<std::mutex> f(s_finger_mu);
        // Published last; it is the structure the early return above tests.
        s_p_finger = std::move(finger);
    }
    s_total = 0;
    s_bound = 0;
    return 0;
}

// Holds s_init_mu and s_reload_mu throughout, so neither an init nor a reload overlaps the
// teardown.
void server_hash_free(void)
{
    std::lock_guard<std::mutex> g(s_init_mu);
    std::lock_guard<std::mutex> r(s_reload_mu);
    MapPtr finger, online;
    View view;
    {
        std::lock_guard<std::mutex> f(s_finger_mu);
        // The maps and the view move into locals that are destroyed only at return, after the
        // index mutexes have been released.
        finger = std::move(s_p_finger);
    }
    {
        std::lock_guard<std::mutex> o(s_online_mu);
        online = std::move(s_p_online);
    }
    {
        std::lock_guard<std::mutex> v(s_view_mu);
        view = std::move(s_p_view);
    }
    hand_states_to_rules(nullptr);
    hand_keys_to_pool(nullptr);
    s_total = 0;
    s_bound = 0;
    // The next reload logs its count line again.
    s_count_logged = false;
    std::lock_guard<std::mutex> fl(s_flush_mu);
    // Changes not yet written to online.db are discarded. s_flushed is reset so the first flush
    // after a new init ignores the batch gap.
    s_online_dirty = false;
    s_flushed = false;
}

int server_reg_check_dev_name(const char *name, int *group)
{
    return dev_device_name_group(name, group);
}

// Indexes a device or refreshes its indexed record, then makes sure an online record carries its
// id. The rule engine learns the group first, so a rejected group indexes nothing.
int server_finger_add(const char *finger, const char *name, uint32_t dev_id, const char *pub_key, const char *uid,
                      int key_len, uint32_t slot, uint32_t state, uint32_t group)
{
    // Groups run from 0 to SERVER_DEV_GROUP_MAX.
    if (!finger || group > SERVER_DEV_GROUP_MAX)
        return -1;
    if (server_rule_rec_grp_id(dev_id, group) != 0) {
        dev_log_err(LOG_CODE_ERROR, "server_rule_rec_grp_id error");
        return -1;
    }

    // Keys and challenge fields stay zero until a new record is built below.
    st_srv_finger_rec rec = finger_probe(finger);
    copy_field(rec.name, sizeof(rec.name), name, sizeof(rec.name));
    copy_field(rec.uid, sizeof(rec.uid), uid, sizeof(rec.uid));
    rec.slot = slot;
    rec.dev_id = dev_id;
    rec.group = group;
    rec.state = state;

    bool refreshed = false;
    {
        std::lock_guard<std::mutex> g(s_finger_mu);
        if (!s_p_finger)
            return -1;
        // A refreshed record keeps its keys and its chal_start and chal_count.
        if (auto *r = static_cast<st_srv_finger_rec *>(hashmap_get(s_p_finger.get(), &rec))) {
            // The files may have moved the device: everything but its keys
            // and challenge counter follows them.
            memcpy(r->name, rec.name, sizeof(r->name));
            memcpy(r->uid, rec.uid, sizeof(r->uid));
            r->slot = slot;
            r->dev_id = dev_id;
            r->group = rec.group;
            r->state = state;
            refreshed = true;
        }
    }
    // The refresh path returns 0 after online_ensure, whatever online_ensure returned.
    if (refreshed) {
        online_ensure(finger, dev_id);
        return 0;
    }

    // Keys are loaded outside the mutex: parsing takes a while.
    EVP_PKEY *pub = pub_key && key_len > 0 ? gen_load_ecc_key_from_mem(pub_key, key_len, nullptr) : nullptr;
    // A null or empty key text, or one that does not parse, indexes nothing.
    if (!pub) {
        dev_log_err(LOG_CODE_ERROR, "加载公钥失败，dev_id:%d", static_cast<int>(dev_id));
        return -1;
    }
    rec.pub_key = pub;
    rec.enc_key = gen_evp_key_by_eckey(pub);
    // A key on another curve gives no encryption key: the online answer
    // could not be sealed to the device.
    if (!rec.enc_key) {
        dev_log_err(LOG_CODE_ERROR, "加载公钥失败，dev_id:%d", static_cast<int>(dev_id));
        release_keys(rec);
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(s_finger_mu);
        // hashmap_set copies rec, including its key pointers, into the map, which then owns them.
        // It returns the element it replaced, if any.
        void *old = s_p_finger ? hashmap_set(s_p_finger.get(), &rec) : nullptr;
        if (old) {
            // Another thread indexed the same fingerprint meanwhile.
            finger_element_free(old);
        } else if (!s_p_finger || hashmap_oom(s_p_finger.get())) {
            // Reached when the map was freed since the first lock or the insert ran out of memory.
            // The keys were not taken over, so they are released here.
            release_keys(rec);
            return -1;
        }
    }
    // -1 here means the fingerprint record stays indexed but no online record could be created.
    return online_ensure(finger, dev_id) ? 0 : -1;
}

// Copies a fingerprint record for use outside the mutex. The caller must pass the copy to
// server_finger_release.
int server_finger_read(const char *finger, st_srv_finger_rec *out)
{
    if (!finger || !out)
        return -1;
    st_srv_finger_rec probe = finger_probe(finger);
    std::lock_guard<std::mutex> g(s_finger_mu);
    if (!s_p_finger)
        return -1;
    auto *r = static_cast<st_srv_finger_rec *>(hashmap_get(s_p_finger.get(), &probe));
    if (!r)
        return -1;
    memcpy(out, r, sizeof(*out));
    // The copy owns references of its own: a reload that drops the record
    // meanwhile cannot free the keys under the caller.
    if (out->pub_key)
        EVP_PKEY_up_ref(out->pub_key);
    if (out->enc_key)
        EVP_PKEY_up_ref(out->enc_key);
    // The BIO stays with the indexed record. The copy's release hands a null one to
    // free_ecc_key_from_mem along with the copy's own key reference.
    out->pub_key_bio = nullptr;
    return 0;
}

// Drops the key references a server_finger_read copy holds, and nulls them so a second call frees
// nothing twice.
void server_finger_release(st_srv_finger_rec *rec)
{
    if (rec)
        release_keys(*rec);
}

// Counts challenges per fingerprint in a fixed window that restarts on the first hit after it
// expires. The count after this hit is returned through count, which may be null.
int server_finger_challenge_hit(const char *finger, uint32_t window, uint32_t *count)
{
    if (!finger)
        return -1;
    st_srv_finger_rec probe = finger_probe(finger);
    uint32_t now = zut_get_cur_timestamp();
    std::lock_guard<std::mutex> g(s_finger_mu);
    if (!s_p_finger)
        return -1;
    auto *r = static_cast<st_srv_finger_rec *>(hashmap_get(s_p_finger.get(), &probe));
    if (!r)
        return -1;
    uint32_t start = r->chal_start;
    // Example with window 60 and start 1000: now 1060 counts on (60 is not over 60), now 1061
    // restarts at 1061 with count 1, and now 900 also restarts. A new record has chal_start 0, so
    // its first hit restarts the window unless now is within window of 0.
    if (now < start || now - start > window) {
        r->chal_start = now;
        r->chal_count = 0;
    }
    r->chal_count = r->chal_count + 1;
    if (count)
        *count = r->chal_count;
    return 0;
}

// Creates an online record only for a fingerprint that is indexed. An existing online record is
// left as it is, dev_id included.
int server_finger_disk_create(const char *finger, uint32_t dev_id)
{
    if (!finger)
        return -1;
    {
        st_srv_finger_rec probe = finger_probe(finger);
        std::lock_guard<std::mutex> g(s_finger_mu);
        if (!s_p_finger || !hashmap_get(s_p_finger.get(), &probe))
            return -1;
    }
    // The fingerprint mutex is released before this one is taken, keeping to one index mutex at a
    // time.
    std::lock_guard<std::mutex> g(s_online_mu);
    if (!s_p_online)
        return -1;
    st_srv_online_rec probe = online_probe(finger);
    if (hashmap_get(s_p_online.get(), &probe))
        return 0;
    probe.dev_id = dev_id;
    hashmap_set(s_p_online.get(), &probe);
    return hashmap_oom(s_p_online.get()) ? -1 : 0;
}

// Each of these setters writes one field to the online record and, when the device still holds its
// view slot, to the view. They return -1 only when the fingerprint has no online record.
int server_hash_disk_update_online_ip(const char *finger, uint32_t addr)
{
    return online_update(
        finger, [&](st_srv_online_rec &r) { r.last_online_ip = addr; },
        [&](st_srv_dev_view_rec &v) { v.last_online_ip = addr; });
}

int server_hash_disk_update_last_online_time(const char *finger, uint32_t t)
{
    return online_update(
        finger, [&](st_srv_online_rec &r) { r.last_online_time = t; },
        [&](st_srv_dev_view_rec &v) { v.last_online_time = t; });
}

int server_hash_disk_update_reg_time(const char *finger, uint32_t t)
{
    return online_update(
        finger, [&](st_srv_online_rec &r) { r.reg_time = t; }, [&](st_srv_dev_view_rec &v) { v.reg_time = t; });
}

// Sets the version as given, lower or higher; only the load from disk restricts itself to raising
// it.
int server_hash_disk_update_proto(const char *finger, uint8_t version)
{
    return online_update(
        finger, [&](st_srv_online_rec &r) { r.proto = version; }, [&](st_srv_dev_view_rec &v) { v.proto = version; });
}

// A plain copy; online records hold no references to release.
int server_hash_disk_read(const char *finger, st_srv_online_rec *out)
{
    if (!finger || !out)
        return -1;
    st_srv_online_rec probe = online_probe(finger);
    std::lock_guard<std::mutex> g(s_online_mu);
    if (!s_p_online)
        return -1;
    auto *r = static_cast<st_srv_online_rec *>(hashmap_get(s_p_online.get(), &probe));
    if (!r)
        return -1;
    memcpy(out, r, sizeof(*out));
    return 0;
}

// Takes s_disk_mu before s_online_mu, as the lock order requires. The whole file image is built
// under s_online_mu, and the file is written after that mutex is released.
int server_write_finger_info_to_disk(void)
{
    std::lock_guard<std::mutex> d(s_disk_mu);
    std::vector<char> buf;
    {
        std::lock_guard<std::mutex> g(s_online_mu);
        if (!s_p_online)
            return -1;
        // One fixed-size record per online entry, in hashmap iteration order; record k starts at k
        // * SERVER_ONLINE_REC_SIZE.
        buf.resize(hashmap_count(s_p_online.get()) * SERVER_ONLINE_REC_SIZE);
        size_t i = 0, off = 0;
        void *item = nullptr;
        while (hashmap_iter(s_p_online.get(), &i, &item)) {
            const auto *r = static_cast<const st_srv_online_rec *>(item);
            st_srv_online_fields f;
            memcpy(f.finger, r->finger, sizeof(f.finger));
            f.dev_id = r->dev_id;
            f.last_online_ip = r->last_online_ip;
            f.last_online_time = r->last_online_time;
            f.reg_time = r->reg_time;
            f.proto = r->proto;
            // A record that cannot be built ends the call with -1 before anything is written.
            if (server_online_rec_build(buf.data(), buf.size(), off, &f) != 0)
                return -1;
            off += SERVER_ONLINE_REC_SIZE;
        }
    }
    // Written through zut_write_file_atomic to the path from dev_srv_get_online_db with mode 0600.
    return zut_write_file_atomic(dev_srv_get_online_db(), buf.data(), buf.size(), k_online_db_mode) == 0 ? 0 : -1;
}

// Returns 0 when nothing is pending or the batch gap has not passed, 1 after a write, and -1 on
// failure. force skips the gap but not the pending check.
int server_online_db_flush(uint32_t now, int force)
{
    std::lock_guard<std::mutex> g(s_flush_mu);
    // Example with batch B and the last flush at 1000: now 1000 + B - 1 is skipped, now 1000 + B
    // writes, and now 900 writes because the clock went back.
    if (!s_online_dirty.load())
        return 0;
    // A clock that went back counts as time passed.
    if (!force && s_flushed && now >= s_last_flush && now - s_last_flush < SERVER_ONLINE_DB_BATCH)
        return 0;
    // Cleared first: a change made while the file is written marks it again.
    s_online_dirty.store(false);
    // On failure the mark is set again, so the next call retries.
    if (server_write_finger_info_to_disk() != 0) {
        s_online_dirty.store(true);
        return -1;
    }
    // The gap is measured from the now passed by the caller, not from the clock.
    s_flushed = true;
    s_last_flush = now;
    return 1;
}

// 1 while some online change has not reached online.db.
int server_online_db_pending(void)
{
    return s_online_dirty.load() ? 1 : 0;
}

// Merges online.db into existing online records; it never creates records. A missing file is not
// an error: there is simply nothing to merge.
int server_load_finger_info_from_disk(void)
{
    std::lock_guard<std::mutex> d(s_disk_mu);
    // The "e" mode flag is the glibc extension that opens the file close-on-exec.
    FILE *f = fopen(dev_srv_get_online_db(), "rbe");
    if (!f)
        return errno == ENOENT ? 0 : -1;
    std::unique_ptr<FILE, int (*)(FILE *)> hold(f, fclose);
    std::vector<char> rec(SERVER_ONLINE_REC_SIZE);
    for (;;) {
        // End of file exactly at a record boundary ends the load with 0.
        size_t n = fread(rec.data(), 1, rec.size(), f);
        if (n == 0 && feof(f))
            return 0;
        st_srv_online_fields in;
        if (server_online_rec_parse(rec.data(), n, 0, &in) != 0)
            return -1; // a short record, or a read error
        // Taken per record, inside s_disk_mu, and released before the next read.
        std::lock_guard<std::mutex> g(s_online_mu);
        if (!s_p_online)
            return -1;
        st_srv_online_rec probe = online_probe(in.finger);
        auto *r = static_cast<st_srv_online_rec *>(hashmap_get(s_p_online.get(), &probe));
        // Example of the merge below: memory holding time 500 with address A and a file record
        // holding time 400 with address B keeps 500 and A. The address always travels with the
        // newer time.
        if (!r)
            continue; // a device that is no longer registered
        // The file may be older than what this process saw since it was
        // written: the newer time wins.
        if (in.last_online_time > r->last_online_time) {
            r->last_online_time = in.last_online_time;
            r->last_online_ip = in.last_online_ip;
        }
        if (in.reg_time > r->reg_time)
            r->reg_time = in.reg_time;
        // Only ever raised: a device that has spoken version 2 is never
        // taken for a first-version one again.
        if (in.proto > r->proto)
            r->proto = in.proto;
    }
}

// The client table must hold SERVER_DEV_SLOTS records indexed by slot; every loop below reads
// slots 1 to k_max_id. Returns -1 only for a null table or before init; later failures are logged
// or skipped.
int server_load_finger_ini_to_hash(const st_srv_client_list *table)
{
    if (!table || !table->clients)
        return -1;
    const st_srv_client_rec *c = table->clients;
    // Held for the whole reload. Because server_hash_free also takes it, the indexes checked in
    // step 1 stay allocated until the end.
    std::lock_guard<std::mutex> reload(s_reload_mu);

    // 1. Records whose slot no longer holds that indexed device.
    std::vector<Finger> drop;
    size_t indexed = 0;
    {
        std::lock_guard<std::mutex> g(s_finger_mu);
        if (!s_p_finger)
            return -1;
        indexed = hashmap_count(s_p_finger.get());
        size_t i = 0;
        void *item = nullptr;
        while (hashmap_iter(s_p_finger.get(), &i, &item)) {
            const auto *r = static_cast<const st_srv_finger_rec *>(item);
            uint32_t slot = r->slot;
            // Example: a device whose record says slot 3, while slot 3 now holds another
            // fingerprint or is waiting, is dropped here. Step 4 indexes it again with fresh keys
            // and a zero challenge count.
            bool keep = valid_id(slot) && c[slot].used == DEV_CLIENT_USED && c[slot].state != DEV_CLIENT_WAITING &&
                        memcmp(c[slot].finger, r->finger, 32) == 0;
            if (!keep) {
                Finger fp;
                memcpy(fp.data(), r->finger, fp.size());
                drop.push_back(fp);
            }
        }
    }

    // 2. The count line: on every change, else at most every 300 s.
    uint32_t now = zut_get_cur_timestamp();
    // The subtraction is unsigned, so a clock that went back gives a large gap and logs.
    if (!drop.empty() || !s_count_logged || now - s_last_count_log > k_count_log_period) {
        dev_log_info(LOG_CODE_INFO, "total client: hashmap %d, ini %d, del %d", static_cast<int>(indexed),
                     static_cast<int>(table->count), static_cast<int>(drop.size()));
        s_last_count_log = now;
        s_count_logged = true;
    }

    // 3. Drop them from both indexes.
    if (!drop.empty()) {
        {
            // s_p_finger is not tested again here; s_reload_mu keeps server_hash_free out, and
            // init replaces nothing while the index exists.
            std::lock_guard<std::mutex> g(s_finger_mu);
            for (const Finger &fp : drop) {
                st_srv_finger_rec probe = finger_probe(fp.data());
                if (void *old = hashmap_delete(s_p_finger.get(), &probe))
                    finger_element_free(old);
            }
        }
        // The online records of dropped devices go too, so the next write of online.db leaves them
        // out.
        std::lock_guard<std::mutex> g(s_online_mu);
        if (s_p_online)
            for (const Finger &fp : drop) {
                st_srv_online_rec probe = online_probe(fp.data());
                hashmap_delete(s_p_online.get(), &probe);
            }
    }

    // Token keys: every enrolled device (normal or disabled) has its own,
    // bound to its fingerprint; an id that holds none (deleted, waiting)
    // has none, so its tokens stop verifying now, not when keys rotate.
    // Given before the index below lets a new device go online, so its
    // first token finds them.
    hand_keys_to_pool(c);

    // 4. Every device in use that is not waiting for registration. Other
    // ids lose any group they had, so no group rule applies to them.
    for (uint32_t i = 1; i <= k_max_id; ++i) {
        const st_srv_client_rec &r = c[i];
        // server_finger_add sets the group of the slots it indexes; these get group 0 here
        // instead.
        if (r.used != DEV_CLIENT_USED || r.state == DEV_CLIENT_WAITING) {
            server_rule_rec_grp_id(i, 0);
            continue;
        }
        // One byte longer and zeroed, so a name or uid that fills its field still ends in a
        // terminator.
        char name[sizeof(r.name) + 1] = {};
        memcpy(name, r.name, sizeof(r.name));
        char uid[sizeof(r.uid) + 1] = {};
        memcpy(uid, r.uid, sizeof(r.uid));
        // strnlen stops at the field's end when the key text fills it.
        int key_len = static_cast<int>(strnlen(r.pub_key, sizeof(r.pub_key)));
        if (server_finger_add(r.finger, name, r.dev_id, r.pub_key, uid, key_len, i, r.state, r.group) != 0) {
            dev_log_err(LOG_CODE_ERROR, "加入到hash表错误: id-%d, name-%s", static_cast<int>(i), name);
            server_rule_rec_grp_id(i, 0);
        }
    }

    // 5. Times and addresses kept on disk.
    if (server_load_finger_info_from_disk() != 0)
        dev_log_err(LOG_CODE_ERROR, "加载记录的上线时间等信息错误");

    // 6. The management view and the counts.
    View view(new (std::nothrow) st_srv_dev_view_rec[SERVER_DEV_SLOTS]());
    // Returning here leaves the old view and the old counts, since s_total and s_bound are set
    // only below.
    if (!view)
        return 0; // the old view stays; the indexes are current
    // Example: three slots in use, one waiting, one normal and one disabled, give total 3 and
    // bound 1.
    int total = 0, bound = 0;
    for (uint32_t i = 1; i <= k_max_id; ++i) {
        const st_srv_client_rec &r = c[i];
        if (r.used != DEV_CLIENT_USED)
            continue;
        st_srv_dev_view_rec &v = view[i];
        copy_field(v.name, sizeof(v.name), r.name, sizeof(r.name));
        memcpy(v.finger, r.finger, sizeof(v.finger));
        server_dev_view_set_code(&v, r.uid, sizeof(r.uid));
        v.dev_id = r.dev_id;
        v.state = r.state;
        // The operator's group, also of a device still waiting for its
        // registration (the rules learn it once the device is indexed).
        v.group = r.group;
        ++total;
        if (r.state == DEV_CLIENT_NORMAL)
            ++bound;
    }
    {
        // A slot without an online record, such as a waiting device, keeps zero times, address and
        // version.
        std::lock_guard<std::mutex> g(s_online_mu);
        if (s_p_online)
            for (uint32_t i = 1; i <= k_max_id; ++i) {
                if (c[i].used != DEV_CLIENT_USED)
                    continue;
                st_srv_online_rec probe = online_probe(c[i].finger);
                if (auto *r = static_cast<st_srv_online_rec *>(hashmap_get(s_p_online.get(), &probe))) {
                    view[i].reg_time = r->reg_time;
                    view[i].last_online_time = r->last_online_time;
                    view[i].last_online_ip = r->last_online_ip;
                    view[i].proto = r->proto;
                }
            }
    }
    {
        std::lock_guard<std::mutex> g(s_view_mu);
        if (s_p_view) {
            // The previous array ends in the local view and is freed at return, after s_view_mu
            // has been released. The rules get the new states while the mutex is still held.
            s_p_view.swap(view);
            hand_states_to_rules(s_p_view.get());
        }
    }
    // Set without a lock after the swap, so a reader may see the new view a moment before the new
    // counts.
    s_total = total;
    s_bound = bound;
    return 0;
}

// SERVER_DEV_STATE_NONE for an id out of range, before init, or for an empty slot.
int server_dev_get_state_by_id(uint32_t id)
{
    if (!valid_id(id))
        return SERVER_DEV_STATE_NONE;
    std::lock_guard<std::mutex> g(s_view_mu);
    if (!s_p_view || s_p_view[id].dev_id == 0)
        return SERVER_DEV_STATE_NONE;
    return static_cast<int>(s_p_view[id].state);
}

int server_get_total_dev_nums(void)
{
    return s_total.load();
}

int server_get_bind_dev_nums(void)
{
    return s_bound.load();
}

// Returns a malloc'd copy of the chosen view records, which the caller frees, or null with
// *count_out 0 when the arguments are out of range or nothing matched.
st_srv_dev_view_rec *server_get_client_list_buf(int *count_out, int count, int start, int kind, const char *search)
{
    if (count_out)
        *count_out = 0;
    if (count < 1 || count > static_cast<int>(k_max_id) || kind < SERVER_LIST_ALL || kind > SERVER_LIST_BY_FINGER)
        return nullptr;
    if (kind != SERVER_LIST_ALL && !search)
        return nullptr;
    size_t search_len = search ? strlen(search) : 0;
    // A field matches when the search text begins with it.
    auto begins_with = [&](const char *field, size_t len) {
        // The field must be a prefix of the search text, not the reverse. Example: name "cam"
        // matches search "camera1", but name "camera1" does not match "cam", and an empty field
        // never matches.
        return len > 0 && search_len >= len && memcmp(search, field, len) == 0;
    };
    std::vector<st_srv_dev_view_rec> out;
    {
        std::lock_guard<std::mutex> g(s_view_mu);
        if (!s_p_view)
            return nullptr;
        // Scanning starts at start, raised to 1 when smaller.
        for (int i = std::max(1, start); i <= static_cast<int>(k_max_id); ++i) {
            const st_srv_dev_view_rec &v = s_p_view[i];
            bool take = false;
            switch (kind) {
            case SERVER_LIST_ALL:
                // With count 1 only the record whose dev_id equals start is taken, so this is a
                // lookup by id. With a larger count, occupied slots are taken in id order until
                // count records are gathered.
                take = v.dev_id != 0 && (count > 1 || v.dev_id == static_cast<uint32_t>(start));
                break;
            case SERVER_LIST_BY_NAME: take = v.dev_id != 0 && begins_with(v.name, strnlen(v.name, sizeof(v.name))); break;
            case SERVER_LIST_BY_UID: {
                char code[SERVER_DEV_VIEW_CODE_MAX + 1];
                server_dev_view_code(&v, code, sizeof(code));
                // The code text comes from server_dev_view_code and is compared like a name.
                take = v.dev_id != 0 && begins_with(code, strlen(code));
                break;
            }
            // The fingerprint compares all 32 bytes, so the search text must be at least 32 bytes
            // long.
            default: take = v.dev_id != 0 && begins_with(v.finger, sizeof(v.finger)); break;
            }
            if (!take)
                continue;
            out.push_back(v);
            // Every search kind stops at its first match and returns at most one record.
            if (kind != SERVER_LIST_ALL || out.size() >= static_cast<size_t>(count))
                break;
        }
    }
    if (out.empty())
        return nullptr;
    // Copied out after s_view_mu is released, so the caller's buffer does not depend on later
    // reloads.
    auto *buf = static_cast<st_srv_dev_view_rec *>(malloc(out.size() * sizeof(st_srv_dev_view_rec)));
    if (!buf)
        return nullptr;
    memcpy(buf, out.data(), out.size() * sizeof(st_srv_dev_view_rec));
    if (count_out)
        *count_out = static_cast<int>(out.size());
    return buf;
}

st_srv_dev_summary *server_get_all_client_summary(int *count_out)
{
    return server_get_all_client_summary_tails(count_out, nullptr);
}

// Returns a calloc'd array of SERVER_DEV_SLOTS summaries with the first *count_out filled in id
// order; the caller frees it. When tails is not null, it must have room for k_max_id entries of
// SERVER_DEV_CODE_TAIL bytes.
st_srv_dev_summary *server_get_all_client_summary_tails(int *count_out, char *tails)
{
    if (count_out)
        *count_out = 0;
    auto *buf = static_cast<st_srv_dev_summary *>(calloc(SERVER_DEV_SLOTS, sizeof(st_srv_dev_summary)));
    if (!buf)
        return nullptr;
    int n = 0;
    {
        std::lock_guard<std::mutex> g(s_view_mu);
        if (!s_p_view) {
            free(buf);
            return nullptr;
        }
        for (uint32_t i = 1; i <= k_max_id; ++i) {
            if (s_p_view[i].dev_id == 0)
                continue;
            // Entry n of tails belongs to entry n of the summaries.
            if (tails)
                memcpy(tails + n * SERVER_DEV_CODE_TAIL, s_p_view[i].uid_more, SERVER_DEV_CODE_TAIL);
            server_dev_summary_build(&s_p_view[i], &buf[n++]);
        }
    }
    if (count_out)
        *count_out = n;
    return buf;
}

} // extern "C"
