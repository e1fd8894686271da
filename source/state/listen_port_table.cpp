/*
 * Maps local ports to the lowercased name of the process that owns them by reading a procfs tree,
 * and keeps pass and drop counters per process name. A refresh rebuilds a pid-to-name table from
 * each <pid>/comm, parses net/tcp (LISTEN sockets only) and net/udp (every socket), and matches
 * each socket inode to the process holding a "socket:[inode]" descriptor. It then merges the
 * resulting port records into the port table, which lookups read under its own mutex. The packet
 * thread can ask for an early refresh, which the tracker's sleep honours once the configured gap
 * has passed. Lock order is the refresh mutex before the port mutex, and no code takes them the
 * other way.
 */
#include "listen_port_table.h"
#include "zut_sleep.h"

#include "dev_log.h"
#include "hashmap.h"
#include "nf_worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Longest root path, in bytes, that dev_process_set_proc_root accepts.
constexpr size_t k_root_max = 200;

// Serialises refreshes and guards the process table and the /proc root.
std::mutex s_refresh_mutex;
// Rebuilt from scratch on every refresh and only read while s_refresh_mutex is held.
hashmap *s_p_pid_tbl = nullptr;
std::string s_sz_proc_root = "/proc";

std::mutex s_port_mutex;
// Unlike the process table, it is not emptied per refresh: records persist until the count exceeds
// DEV_PROC_MAX_ELEMENTS, and then the whole table is cleared.
hashmap *s_p_port_tbl = nullptr; // guarded by s_port_mutex

// Set by the packet thread when a new flow's port has no program; taken
// by the tracker when it refreshes.
std::atomic<bool> s_refresh_asked{false};
// Minimum time after a refresh before an asked refresh is due; dev_process_set_asked_gap_ms
// changes it at run time.
std::atomic<unsigned> s_asked_gap_ms{DEV_PROC_ASKED_GAP_MS};

std::mutex s_state_mutex;
// Slot 0 collects unnamed traffic and overflow; slots 1 onward hold one process name each, filled
// in order.
st_pro_state_info s_st_pro_state_info[DEV_PROC_STATE_COUNT];

// Hashes only the pid field, so two records with the same pid but different names are the same
// key.
uint64_t pid_hash(const void *item, uint64_t seed0, uint64_t seed1)
{
    return hashmap_sip(static_cast<const uint8_t *>(item) + offsetof(st_listen_proc_rec, pid), sizeof(uint32_t),
                       seed0, seed1);
}

int pid_compare(const void *a, const void *b, void *)
{
    return memcmp(static_cast<const uint8_t *>(a) + offsetof(st_listen_proc_rec, pid),
                  static_cast<const uint8_t *>(b) + offsetof(st_listen_proc_rec, pid), sizeof(uint32_t));
}

// Hashes and compares the record's first four bytes; dev_process_find builds a zeroed record with
// only port and protocol set and looks it up by these bytes.
uint64_t port_hash(const void *item, uint64_t seed0, uint64_t seed1)
{
    return hashmap_sip(item, 4, seed0, seed1);
}

int port_compare(const void *a, const void *b, void *)
{
    return memcmp(a, b, 4);
}

bool all_digits(const char *s)
{
    // An empty name is not a pid.
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// Reads hex digits [1, max_digits] of [p, end) into *v. Advances p.
bool read_hex(const char *&p, const char *end, int max_digits, uint32_t *v)
{
    uint32_t x = 0;
    int n = 0;
    // Stops at the first non-hex character without consuming it, so callers check where p landed;
    // "0100007F:1F90" stops at ':' with 0x0100007F.
    while (p < end && n < max_digits && isxdigit(static_cast<unsigned char>(*p))) {
        char c = *p++;
        x = x * 16 + static_cast<uint32_t>(isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10));
        ++n;
    }
    *v = x;
    return n > 0;
}

bool read_dec64(const char *p, const char *end, uint64_t *v)
{
    uint64_t x = 0;
    if (p == end)
        return false;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned d = static_cast<unsigned>(*p - '0');
        // Rejects a value that would pass UINT64_MAX instead of letting it wrap; the digits must
        // fill [p, end) exactly.
        if (x > (UINT64_MAX - d) / 10)
            return false;
        x = x * 10 + d;
    }
    *v = x;
    return true;
}

// The first line of path, without its line end, at most cap - 1 bytes.
bool read_first_line(const std::string &path, char *out, size_t cap)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A single read only: a file longer than cap - 1 bytes is cut, and an empty file gives an
    // empty string with success.
    ssize_t n = read(fd, out, cap - 1);
    close(fd);
    if (n < 0)
        return false;
    out[n] = '\0';
    out[strcspn(out, "\n")] = '\0';
    return true;
}

void lower_ascii(char *s)
{
    for (; *s; ++s)
        *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
}

// Rebuilds the process table from <root>/<pid>/comm.
void load_processes(const std::string &root)
{
    // The table is emptied before the directory is opened, so an unreadable root leaves it empty
    // and no socket finds an owner name in this refresh.
    hashmap_clear(s_p_pid_tbl, false);
    DIR *dir = opendir(root.c_str());
    if (!dir)
        return;
    size_t inserted = 0;
    while (dirent *e = readdir(dir)) {
        // At most DEV_PROC_MAX_ELEMENTS processes are recorded; later ones go unnamed.
        if (inserted >= DEV_PROC_MAX_ELEMENTS)
            break;
        if (!all_digits(e->d_name))
            continue;
        std::string base = root + "/" + e->d_name;
        struct stat st;
        if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        st_listen_proc_rec el{};
        // A process that exits between readdir and this read is skipped.
        if (!read_first_line(base + "/comm", el.name, sizeof(el.name)))
            continue;
        lower_ascii(el.name);
        uint64_t pid = 0;
        if (!read_dec64(e->d_name, e->d_name + strlen(e->d_name), &pid) || pid > UINT32_MAX)
            continue;
        el.pid = static_cast<uint32_t>(pid);
        hashmap_set(s_p_pid_tbl, &el);
        // Counts only insertions that got memory.
        if (!hashmap_oom(s_p_pid_tbl))
            ++inserted;
    }
    closedir(dir);
}

// Socket lines of one /proc/net file; LISTEN sockets only when want_listen.
bool read_net_file(const std::string &path, bool want_listen, std::vector<st_proc_net_sock> &out)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    char line[DEV_PROC_LINE_MAX + 1];
    while (fgets(line, sizeof(line), f)) {
        size_t len = strlen(line);
        // fgets stopped because the buffer was full, so the rest of the physical line is discarded
        // rather than parsed as the next socket.
        if (len && line[len - 1] != '\n' && !feof(f)) {
            // Overlong line: its tail is not a line of its own.
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
        }
        st_proc_net_sock s;
        // The column header line fails to parse and is skipped here.
        if (dev_proc_net_parse_line(line, len, &s) != 0)
            continue;
        if (want_listen && s.state != DEV_PROC_TCP_LISTEN)
            continue;
        out.push_back(s);
    }
    fclose(f);
    return true;
}

// Owner process of each wanted socket inode: the last process (in
// directory order) holding a descriptor "socket:[inode]". false when the
// process directory cannot be read.
bool find_owners(const std::string &root, const std::vector<st_proc_net_sock> &socks,
                 std::unordered_map<uint64_t, uint32_t> &owner)
{
    // Inodes to look for, so descriptors of other sockets and files are ignored.
    std::unordered_set<uint64_t> wanted;
    for (const auto &s : socks)
        wanted.insert(s.inode);
    DIR *dir = opendir(root.c_str());
    if (!dir) {
        perror("Failed to open /proc");
        dev_log_info(0, "Failed to open /proc");
        return false;
    }
    while (dirent *e = readdir(dir)) {
        // Skips non-process entries such as "self".
        if (!isdigit(static_cast<unsigned char>(e->d_name[0])))
            continue;
        uint64_t pid = 0;
        if (!read_dec64(e->d_name, e->d_name + strlen(e->d_name), &pid) || pid > UINT32_MAX)
            continue;
        std::string fd_dir = root + "/" + e->d_name + "/fd";
        DIR *fds = opendir(fd_dir.c_str());
        // Processes whose descriptors cannot be listed, because they are gone or not permitted,
        // are passed over, and their sockets keep no owner.
        if (!fds)
            continue;
        while (dirent *fe = readdir(fds)) {
            if (fe->d_name[0] == '.')
                continue;
            char target[64];
            ssize_t n = readlink((fd_dir + "/" + fe->d_name).c_str(), target, sizeof(target) - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            constexpr char prefix[] = "socket:[";
            size_t plen = sizeof(prefix) - 1;
            // Needs at least one character between "socket:[" and "]".
            if (static_cast<size_t>(n) <= plen + 1 || strncmp(target, prefix, plen) != 0 || target[n - 1] != ']')
                continue;
            uint64_t inode = 0;
            if (!read_dec64(target + plen, target + n - 1, &inode) || !wanted.count(inode))
                continue;
            // A socket shared by several processes ends up with the last one scanned.
            owner[inode] = static_cast<uint32_t>(pid);
        }
        closedir(fds);
    }
    closedir(dir);
    return true;
}

void clear_ports_if_full()
{
    // Clears everything, rather than evicting single records, once the count passes
    // DEV_PROC_MAX_ELEMENTS.
    if (hashmap_count(s_p_port_tbl) > DEV_PROC_MAX_ELEMENTS)
        hashmap_clear(s_p_port_tbl, false);
}

void add_port(const st_proc_net_sock &s, uint8_t proto, uint32_t pid)
{
    st_listen_proc_rec key{};
    key.pid = pid;
    // A pid of 0 (no owner found), or a pid absent from the process table, adds nothing; the
    // caller holds s_refresh_mutex for this read.
    const auto *proc = static_cast<const st_listen_proc_rec *>(hashmap_get(s_p_pid_tbl, &key));
    if (!proc)
        return;
    st_listen_port_rec el{};
    el.port = s.local_port;
    el.proto = proto;
    memcpy(el.name, proc->name, sizeof(el.name));
    el.name[sizeof(el.name) - 1] = '\0';
    el.addr = s.local_addr;
    std::lock_guard<std::mutex> lock(s_port_mutex);
    if (!s_p_port_tbl)
        return;
    // An existing port keeps its stored address and takes only the new name.
    if (auto *old = static_cast<st_listen_port_rec *>(hashmap_get(s_p_port_tbl, &el))) {
        memcpy(old->name, el.name, sizeof(old->name));
        return;
    }
    clear_ports_if_full();
    hashmap_set(s_p_port_tbl, &el);
}

// One protocol's pass of a refresh. false ends the refresh.
bool load_sockets(const std::string &root, const char *file, const char *open_err, uint8_t proto,
                  bool want_listen)
{
    std::vector<st_proc_net_sock> socks;
    if (!read_net_file(root + "/net/" + file, want_listen, socks)) {
        perror(open_err);
        // Only the TCP failure also goes to the device log.
        if (proto == 6)
            dev_log_info(0, "%s", open_err);
        return false;
    }
    std::unordered_map<uint64_t, uint32_t> owner;
    // An empty socket list skips the directory walk.
    if (!socks.empty() && !find_owners(root, socks, owner)) {
        dev_log_info(0, "Failed to get pid  by  inode");
        return false;
    }
    for (const auto &s : socks) {
        auto it = owner.find(s.inode);
        add_port(s, proto, it == owner.end() ? 0 : it->second);
    }
    return true;
}

// Milliseconds from the steady clock, unaffected by wall-clock changes.
uint64_t monotonic_ms()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Cuts to DEV_PROC_NAME_SIZE - 1 characters and always terminates.
void copy_name(char *dst, const char *src)
{
    snprintf(dst, DEV_PROC_NAME_SIZE, "%s", src);
}

} // namespace

extern "C" {

// Needs at least ten whitespace-separated columns and takes the local "ADDR:PORT" hex pair from
// column 1, the hex state from column 3 and the decimal inode from column 9. For example,
// "0100007F:1F90" gives port 8080 and, after the byte swap, address 0x7F000001. Returns 0, or -1
// with *out untouched when any field is malformed.
int dev_proc_net_parse_line(const char *line, size_t len, st_proc_net_sock *out)
{
    if (!line || !out)
        return -1;
    // Whitespace-separated columns, within len.
    const char *tok[10];
    const char *tok_end[10];
    const char *p = line;
    const char *end = line + strnlen(line, len);
    int n = 0;
    while (n < 10) {
        while (p < end && isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (p == end)
            break;
        tok[n] = p;
        while (p < end && !isspace(static_cast<unsigned char>(*p)))
            ++p;
        tok_end[n++] = p;
    }
    if (n < 10)
        return -1;
    uint32_t addr = 0, port = 0, state = 0;
    const char *q = tok[1];
    // The address has up to 8 hex digits, then a colon, then a port of up to 4 digits, with
    // nothing else in the column.
    if (!read_hex(q, tok_end[1], 8, &addr) || q == tok_end[1] || *q++ != ':' || !read_hex(q, tok_end[1], 4, &port) ||
        q != tok_end[1])
        return -1;
    q = tok[3];
    if (!read_hex(q, tok_end[3], 2, &state) || q != tok_end[3])
        return -1;
    uint64_t inode = 0;
    if (!read_dec64(tok[9], tok_end[9], &inode))
        return -1;
    // The kernel prints the network-order address as a host integer.
    out->local_addr = __builtin_bswap32(addr);
    out->local_port = static_cast<uint16_t>(port);
    out->state = static_cast<uint8_t>(state);
    out->inode = inode;
    return 0;
}

// Rejects a null, empty or over-long root; the new root applies from the next refresh, which reads
// it under the same mutex.
int dev_process_set_proc_root(const char *root)
{
    if (!root || !*root || strlen(root) > k_root_max)
        return -1;
    std::lock_guard<std::mutex> lock(s_refresh_mutex);
    s_sz_proc_root = root;
    return 0;
}

// Creates whichever table is absent, each under its own mutex, and keeps tables that already
// exist; the port table gets fixed seeds and the process table zero seeds. Returns -1 when
// allocation fails, and a port table made before a process-table failure stays.
int dev_process_init(void)
{
    {
        std::lock_guard<std::mutex> lock(s_port_mutex);
        if (!s_p_port_tbl) {
            s_p_port_tbl = hashmap_new(sizeof(st_listen_port_rec), DEV_PROC_TBL_CAP, 0x1234, 0xABCD, port_hash,
                                       port_compare, nullptr, nullptr);
            if (!s_p_port_tbl) {
                dev_log_err(LOG_CODE_ERROR, "hash  port init error.");
                return -1;
            }
        }
    }
    std::lock_guard<std::mutex> lock(s_refresh_mutex);
    if (!s_p_pid_tbl) {
        s_p_pid_tbl = hashmap_new(sizeof(st_listen_proc_rec), DEV_PROC_TBL_CAP, 0, 0, pid_hash, pid_compare,
                                  nullptr, nullptr);
        if (!s_p_pid_tbl) {
            dev_log_err(LOG_CODE_ERROR, "hash  pid init error.");
            return -1;
        }
    }
    return 0;
}

// After this, refreshes and lookups return -1 until dev_process_init runs again.
void dev_process_release(void)
{
    {
        std::lock_guard<std::mutex> lock(s_refresh_mutex);
        if (s_p_pid_tbl)
            hashmap_free(s_p_pid_tbl);
        s_p_pid_tbl = nullptr;
    }
    std::lock_guard<std::mutex> lock(s_port_mutex);
    if (s_p_port_tbl)
        hashmap_free(s_p_port_tbl);
    s_p_port_tbl = nullptr;
}

// One refresh: an ask raised while it runs stays set and makes the next refresh due. A TCP failure
// stops before the UDP pass, leaving the port table partly merged. Returns 0 or -1.
int dev_get_listen_app_in_tm(void)
{
    std::lock_guard<std::mutex> lock(s_refresh_mutex);
    if (!s_p_pid_tbl)
        return -1;
    // Asks made before this refresh are answered by it.
    s_refresh_asked.store(false, std::memory_order_relaxed);
    const std::string root = s_sz_proc_root;
    load_processes(root);
    {
        std::lock_guard<std::mutex> plock(s_port_mutex);
        if (!s_p_port_tbl)
            return -1;
        clear_ports_if_full();
    }
    if (!load_sockets(root, "tcp", "Failed to open /proc/net/tcp", 6, true)) {
        dev_log_err(LOG_CODE_ERROR, "net_get_tcp_listen error");
        return -1;
    }
    if (!load_sockets(root, "udp", "Failed to open /proc/net/udp", 17, false)) {
        dev_log_err(LOG_CODE_ERROR, "net_get_udp_listen error");
        return -1;
    }
    return 0;
}

void dev_process_ask_refresh(void)
{
    s_refresh_asked.store(true, std::memory_order_relaxed);
}

// Due only when a refresh was asked and at least the gap has passed since last_ms; a clock value
// below last_ms also counts as due. With a gap of 500 and last_ms 1000, now 1400 gives 0 and now
// 1500 gives 1.
int dev_process_refresh_due(uint64_t now_ms, uint64_t last_ms)
{
    if (!s_refresh_asked.load(std::memory_order_relaxed))
        return 0;
    return now_ms < last_ms || now_ms - last_ms >= s_asked_gap_ms.load(std::memory_order_relaxed) ? 1 : 0;
}

void dev_process_set_asked_gap_ms(unsigned ms)
{
    s_asked_gap_ms.store(ms);
}

// Refreshes, then calls zut_sleep_ms for DEV_PROC_REFRESH_MS with a wake test that reports a stop
// or a due asked refresh. last_ms is taken after the refresh ends, so the gap runs from its
// finish. A failed refresh is ignored and tried again in the next round.
void dev_process_task_cb(void *arg)
{
    struct wake {
        const void *worker;
        uint64_t last_ms;
    };
    auto wake_up = [](const void *w) {
        const auto *k = static_cast<const wake *>(w);
        return nf_worker_should_stop(k->worker) || dev_process_refresh_due(monotonic_ms(), k->last_ms) ? 1 : 0;
    };
    while (!nf_worker_should_stop(arg)) {
        dev_get_listen_app_in_tm();
        wake w = {arg, monotonic_ms()};
        zut_sleep_ms(DEV_PROC_REFRESH_MS, wake_up, &w);
    }
}

// Returns 0 when the port and protocol are in the table and copies the name cut to size - 1 bytes;
// a null name_out or a size of 0 only tests presence. Returns -1 when the port is absent or there
// is no table.
int dev_process_find(uint16_t port, uint8_t proto, char *name_out, size_t size)
{
    st_listen_port_rec key{};
    key.port = port;
    key.proto = proto;
    std::lock_guard<std::mutex> lock(s_port_mutex);
    if (!s_p_port_tbl)
        return -1;
    const auto *el = static_cast<const st_listen_port_rec *>(hashmap_get(s_p_port_tbl, &key));
    if (!el)
        return -1;
    if (name_out && size) {
        size_t n = strnlen(el->name, sizeof(el->name));
        if (n > size - 1)
            n = size - 1;
        memcpy(name_out, el->name, n);
        name_out[n] = '\0';
    }
    return 0;
}

// Counts one decision for name. A null or empty name, or a new name when slots 1 onward are all
// taken, counts in slot 0 under DEV_PROC_UNKNOWN_NAME. Names match without regard to case.
void dev_process_add_state(const char *name, int drop, uint32_t dev_no)
{
    std::lock_guard<std::mutex> lock(s_state_mutex);
    st_pro_state_info *recs = s_st_pro_state_info;
    if (!recs[0].name[0])
        copy_name(recs[0].name, DEV_PROC_UNKNOWN_NAME);
    st_pro_state_info *rec = &recs[0];
    if (name && *name) {
        for (int i = 1; i < DEV_PROC_STATE_COUNT; ++i) {
            if (!recs[i].name[0]) {
                copy_name(recs[i].name, name);
                rec = &recs[i];
                break;
            }
            // Stored names are cut to 255 characters; compare as cut.
            if (strncasecmp(recs[i].name, name, DEV_PROC_NAME_SIZE - 1) == 0) {
                rec = &recs[i];
                break;
            }
        }
    }
    rec->total += 1;
    if (drop)
        rec->drop += 1;
    else
        rec->pass += 1;
    if (dev_no)
        rec->with_dev += 1;
    else
        rec->without_dev += 1;
}

st_pro_state_info *dev_process_get_state(void)
{
    return s_st_pro_state_info;
}

// Copies all slots as one snapshot under the state mutex.
void dev_process_copy_state(st_pro_state_info out[DEV_PROC_STATE_COUNT])
{
    if (!out)
        return;
    std::lock_guard<std::mutex> lock(s_state_mutex);
    memcpy(out, s_st_pro_state_info, sizeof(s_st_pro_state_info));
}

// Replaces all counters, and forces each name to end within its buffer so later compares and
// copies stay bounded.
void dev_process_load_state(const st_pro_state_info in[DEV_PROC_STATE_COUNT])
{
    if (!in)
        return;
    std::lock_guard<std::mutex> lock(s_state_mutex);
    memcpy(s_st_pro_state_info, in, sizeof(s_st_pro_state_info));
    for (auto &rec : s_st_pro_state_info)
        rec.name[DEV_PROC_NAME_SIZE - 1] = '\0';
}

} // extern "C"
