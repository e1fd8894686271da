// Description of the host: processor, memory, disk, host name, kernel,
// interfaces, gateways and name servers. The host files are read directly
// (the same lines the fixed shell pipelines would pick) so no shell runs.
#include "dev_sys.h"

#include "dev_log.h"
#include "dev_sys_priv.h"
#include "zut.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <uv.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The kernel writes its answer into this struct in place, so the struct must keep the 44-byte
// layout of the ethtool request.
static_assert(sizeof(dev_ethtool_cmd) == 44, "ethtool answer layout");

constexpr unsigned long k_siocethtool = 0x8946; // SIOCETHTOOL
constexpr uint32_t k_ethtool_gset = 0x00000001; // ETHTOOL_GSET
// Bounds both the cached gateway list and each read of the route table.
constexpr int k_max_gateways = 32;
// Age, in zut_get_cur_timestamp units, after which linux_get_gateway rereads the route table.
constexpr uint32_t k_gateway_ttl = 600;
// Room for many more entries than are reported: "lo" and interfaces whose
// queries fail are skipped and must not crowd out the others.
constexpr size_t k_ifconf_entries = 128;

// These are the state texts get_net_info writes into the state and dst_state fields of
// st_dev_if_info.
const char k_on[] = "启用";
const char k_off[] = "禁用";

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Reads one line of at most max characters; the rest of a longer line is
// dropped. False at end of file.
bool read_line(FILE *f, std::string &line, size_t max)
{
    line.clear();
    int c;
    bool any = false;
    while ((c = fgetc(f)) != EOF) {
        any = true;
        // The line end is consumed but not stored.
        if (c == '\n')
            return true;
        // Characters past max are read and thrown away, so the next call starts on the next line.
        if (line.size() < max)
            line.push_back(static_cast<char>(c));
    }
    // A last line without a line end still counts; an empty file or end of data gives false.
    return any;
}

// What the shell pipelines produced for a picked line: copied when it
// fits (with its line end) in out, leading blanks dropped, cut at '\r'.
int take_line(const std::string &line, char *out, int size)
{
    if (!out || size <= 0)
        return -1;
    out[0] = '\0';
    // This rejects a line whose length plus its line end leaves no room for the terminator. With
    // size 8, a six-character line passes (7 <= 7) and a seven-character one returns -1. The test
    // runs before blanks are dropped, so leading spaces count.
    size_t len = line.size() + 1; // the line end counted as the pipeline saw it
    if (len < 1 || len > static_cast<size_t>(size) - 1)
        return -1;
    size_t i = 0;
    // Only spaces are dropped, not tabs.
    while (i < line.size() && line[i] == ' ')
        ++i;
    size_t o = 0;
    for (; i < line.size() && line[i] != '\r' && line[i] != '\n' && o + 1 < static_cast<size_t>(size); ++i)
        out[o++] = line[i];
    out[o] = '\0';
    return 0;
}

// First line of a file containing key, or false.
bool first_line_with(const char *path, const char *key, std::string &line)
{
    // The 'e' in the mode opens the file close-on-exec in glibc.
    File f(fopen(path, "re"));
    if (!f)
        return false;
    // Lines are cut at 4096 characters before the search, so a key past that point is not found. A
    // null key takes the first line.
    while (read_line(f.get(), line, 4096))
        if (!key || line.find(key) != std::string::npos)
            return true;
    return false;
}

// Field n (from 1) of a line split at blanks and tabs, as awk splits it.
std::string field(const std::string &line, int n)
{
    size_t pos = 0;
    for (int i = 1;; ++i) {
        // For example, field("a  b\tc", 2) skips the run of blanks and returns "b". Asking for a
        // field past the last gives an empty string.
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string::npos)
            return {};
        size_t end = line.find_first_of(" \t", pos);
        if (i == n)
            return line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (end == std::string::npos)
            return {};
        pos = end;
    }
}

// This gateway cache is shared by every thread and guarded by s_gw_lock. s_gw_read tells whether
// s_gw_list has been filled at least once.
std::mutex s_gw_lock;
uint32_t s_gw_list[k_max_gateways];
int s_gw_count;
bool s_gw_read;
uint32_t s_gw_time;

// Interface table writers and readers meet here.
std::mutex s_net_lock;

void put_text(char *dst, size_t size, const char *src)
{
    // snprintf cuts src to size - 1 bytes and terminates dst.
    snprintf(dst, size, "%s", src);
}

} // namespace

extern "C" {

// Runs cmd through the shell with popen and puts line n (counted from 1) of its output, trimmed by
// take_line, into out. Returns -1 if the output has fewer lines or that line does not fit.
int exe_cmd_ret_line(const char *cmd, char *out, int out_size, int n)
{
    if (!cmd || !out || out_size <= 0 || n < 1)
        return -1;
    out[0] = '\0';
    FILE *p = popen(cmd, "re");
    if (!p)
        return -1;
    char line[1024];
    int no = 0;
    int rc = -1;
    // Reading goes on past line n, so the whole output is consumed before pclose waits for the
    // command. A line longer than 1023 bytes comes back from fgets in several pieces, and each
    // piece counts as a line.
    while (fgets(line, sizeof(line), p)) {
        if (++no != n)
            continue;
        size_t len = strlen(line);
        // Here len still counts the '\n', so this bound is looser than the one take_line applies
        // after the line end is stripped.
        if (len >= 1 && len <= static_cast<size_t>(out_size) - 1) {
            std::string text(line, len);
            while (!text.empty() && (text.back() == '\n'))
                text.pop_back();
            rc = take_line(text, out, out_size);
        }
    }
    pclose(p);
    return rc;
}

int get_cpu_info(char *out, int size)
{
    std::string line;
    if (!out || size <= 0 || !first_line_with("/proc/cpuinfo", "model name", line))
        return -1;
    // cut -f2 -d: keeps the text between the first and the second ':'.
    size_t colon = line.find(':');
    std::string f2;
    if (colon == std::string::npos) {
        f2 = line;
    } else {
        size_t next = line.find(':', colon + 1);
        f2 = line.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
    }
    // For example, "model name\t: Intel Xeon" gives " Intel Xeon", and take_line drops the leading
    // space.
    return take_line(f2, out, size);
}

int dev_sys_format_mem(unsigned long kib, char *out, int size)
{
    if (!out || size <= 0)
        return -1;
    // Converts kib to gibibytes, keeping the fraction.
    double g = static_cast<double>(kib) / 1024 / 1024;
    // Round to the nearest gibibyte: an odd count of halves means the
    // fraction is at least one half.
    if (static_cast<long>(g / 0.5) % 2 == 1)
        g += 1;
    // For example, 1.5 GiB is 3 halves, which is odd, so g becomes 2.5 and whole is 2. 1.4 GiB is
    // 2 halves, which is even, so whole stays 1. Below 0.5 GiB, whole is 0 and "< 0.5 G" is
    // printed.
    int whole = static_cast<int>(g);
    int n = whole == 0 ? snprintf(out, static_cast<size_t>(size), "< 0.5 G")
                       : snprintf(out, static_cast<size_t>(size), "%dG", whole);
    // Also returns -1 when the text had to be cut to fit.
    return n > 0 && n < size ? 0 : -1;
}

int get_mem_info(char *out, int size)
{
    std::string line;
    if (!out || size <= 0 || !first_line_with("/proc/meminfo", "MemTotal", line))
        return -1;
    // For example, "MemTotal:       16314516 kB" gives field 2 "16314516", about 15.56 GiB, shown
    // as "16G".
    std::string value = field(line, 2);
    char *end = nullptr;
    errno = 0;
    unsigned long kib = strtoul(value.c_str(), &end, 10);
    // An empty field, any trailing character or an overflowing value rejects the line.
    if (value.empty() || *end != '\0' || errno == ERANGE)
        return -1;
    return dev_sys_format_mem(kib, out, size);
}

int get_dev_name(char *out, int size)
{
    std::string line;
    if (!out || size <= 0 || !first_line_with("/proc/sys/kernel/hostname", nullptr, line))
        return -1;
    return take_line(line, out, size);
}

int get_disk_info(char *out, int size)
{
    if (!out || size <= 0)
        return -1;
    struct statvfs st;
    if (statvfs("/", &st) != 0) {
        perror("statvfs");
        return -1;
    }
    // This is the total size of the root file system, not the free space, truncated to whole
    // gibibytes: 3.9 GiB gives "3G".
    long gib = static_cast<long>((static_cast<unsigned long long>(st.f_blocks) * st.f_frsize) >> 30);
    int n = snprintf(out, static_cast<size_t>(size), "%ldG", gib);
    return n > 0 && n < size ? 0 : -1;
}

int dev_sys_parse_kernel(const char *release, st_dev_sys_info *rec)
{
    if (!release || !rec)
        return -1;
    // At most 256 characters are looked at.
    std::string text(release, strnlen(release, 256));
    uint32_t nums[3] = {0, 0, 0};
    std::string first;
    size_t pos = 0;
    // For example, "5.15.0-91-generic" splits at the dots into "5", "15" and "0-91-generic".
    // strtoull stops at the '-', giving 5, 15 and 0. A release with fewer dots leaves the later
    // numbers at 0, and a non-numeric piece gives 0.
    for (int i = 0; i < 3 && pos <= text.size(); ++i) {
        size_t dot = text.find('.', pos);
        std::string piece = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        if (i == 0)
            first = piece;
        // A number too large for its field saturates instead of wrapping.
        errno = 0;
        unsigned long long v = strtoull(piece.c_str(), nullptr, 10);
        nums[i] = errno == ERANGE || v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
        if (dot == std::string::npos)
            break;
        pos = dot + 1;
    }
    rec->kernel_major = nums[0];
    rec->kernel_minor = nums[1];
    rec->kernel_patch = nums[2];
    // Only the text before the first dot is kept, at most 16 characters.
    dev_copy_text(rec->kernel_text, first.c_str(), 16);
    return 0;
}

int get_os_info(st_dev_sys_info *rec)
{
    if (!rec)
        return -1;
    // os and arch are fixed texts set before uname, so they are filled even when uname fails.
    dev_copy_text(rec->os, "linux");
    dev_copy_text(rec->arch, "x64");
    struct utsname u;
    if (uname(&u) != 0)
        return -1;
    // word_size is 64 for x86_64, 32 for i686 and 0 for any other machine.
    if (strcmp(u.machine, "x86_64") == 0)
        rec->word_size = 64;
    else if (strcmp(u.machine, "i686") == 0)
        rec->word_size = 32;
    else
        rec->word_size = 0;
    std::string line;
    if (!first_line_with("/proc/version", nullptr, line))
        return -1;
    // In "Linux version <release> ...", the release is the third blank-separated field.
    std::string release = field(line, 3);
    if (release.empty())
        return -1;
    return dev_sys_parse_kernel(release.c_str(), rec);
}

int linux_count_mask_len(uint32_t mask)
{
    return __builtin_popcount(mask);
}

int linux_find_interface_gateway(uint32_t addr, uint32_t mask, const uint32_t *list, int count)
{
    if (!list)
        return -1;
    // Returns the first gateway in addr's subnet. With mask 0 every gateway matches and index 0 is
    // chosen; a count of 0 or less gives -1.
    for (int i = 0; i < count; ++i)
        if ((addr & mask) == (list[i] & mask))
            return i;
    return -1;
}

uint32_t ethtool_cmd_speed(const struct dev_ethtool_cmd *cmd)
{
    // The speed arrives split into a low and a high 16-bit half. A null cmd gives 0.
    return cmd ? (static_cast<uint32_t>(cmd->speed_hi) << 16) | cmd->speed : 0;
}

int dev_sys_read_gateways(const char *path, uint32_t *list, int max)
{
    if (!path || !list || max < 0)
        return -1;
    File f(fopen(path, "re"));
    if (!f)
        return -1;
    std::string line;
    int count = 0;
    // The first line is the column header and is skipped, so a file holding only the header gives
    // 0.
    if (!read_line(f.get(), line, 99))
        return 0;
    // At most 64 route lines are read, each cut at 99 characters.
    for (int lines = 0; lines < 64 && count < max && read_line(f.get(), line, 99); ++lines) {
        // Destination 00000000 marks a default route; only the gateway field of those lines is
        // taken.
        if (field(line, 2) != "00000000")
            continue;
        std::string gw = field(line, 3);
        char *end = nullptr;
        errno = 0;
        unsigned long v = strtoul(gw.c_str(), &end, 16);
        if (gw.empty() || *end != '\0' || errno == ERANGE || v > 0xFFFFFFFFul)
            continue;
        // The field is read as a hex integer and passed through ntohl. On a little-endian host,
        // "0101A8C0" reads as 0x0101A8C0, and ntohl gives 0xC0A80101.
        list[count++] = ntohl(static_cast<uint32_t>(v));
    }
    return count;
}

uint32_t *linux_get_gateway(int *count)
{
    // Each thread gets its own copy, so the returned pointer stays valid after the lock is
    // released, until the same thread calls again.
    thread_local uint32_t copy[k_max_gateways];
    std::lock_guard<std::mutex> g(s_gw_lock);
    uint32_t now = zut_get_cur_timestamp();
    // The route table is reread when it has never been read, when the cache is k_gateway_ttl old,
    // or when the clock went back below the stamp.
    if (!s_gw_read || now - s_gw_time >= k_gateway_ttl || now < s_gw_time) {
        // The table is read into a local array first, so a failed read leaves s_gw_list as it was.
        uint32_t fresh[k_max_gateways];
        int n = dev_sys_read_gateways("/proc/net/route", fresh, k_max_gateways);
        // On a read failure the old cache is kept, and null is returned with a count of 0.
        if (n < 0) {
            if (count)
                *count = 0;
            return nullptr;
        }
        memcpy(s_gw_list, fresh, sizeof(uint32_t) * static_cast<size_t>(n));
        s_gw_count = n;
        s_gw_read = true;
        s_gw_time = now;
    }
    memcpy(copy, s_gw_list, sizeof(uint32_t) * static_cast<size_t>(s_gw_count));
    if (count)
        *count = s_gw_count;
    return copy;
}

int dev_sys_read_dns(const char *path, char *out, int size)
{
    if (!path || !out || size <= 0)
        return -1;
    File f(fopen(path, "re"));
    if (!f)
        return -1;
    out[0] = '\0';
    std::string line;
    while (read_line(f.get(), line, 255)) {
        // The last nameserver line wins, since each one overwrites out. With none, out stays empty
        // and 0 is still returned.
        if (line.compare(0, 10, "nameserver") != 0)
            continue;
        std::string rest = line.substr(10);
        size_t b = rest.find_first_not_of(" \t");
        if (b == std::string::npos)
            continue;
        size_t e = rest.find_first_of(" \t", b);
        std::string word = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
        snprintf(out, static_cast<size_t>(size), "%s", word.c_str());
    }
    return 0;
}

int get_ip_info(uint32_t *addrs, int *count)
{
    // On entry *count gives the room in addrs; on return it holds the number stored. Addresses are
    // stored in host byte order.
    if (!addrs || !count || *count < 0)
        return -1;
    int cap = *count;
    *count = 0;
    uv_interface_address_t *list = nullptr;
    int n = 0;
    if (uv_interface_addresses(&list, &n) != 0)
        return -1;
    for (int i = 0; i < n && *count < cap; ++i) {
        // Only IPv4 entries: an IPv6 entry read as IPv4 gives garbage.
        if (list[i].is_internal || list[i].address.address4.sin_family != AF_INET)
            continue;
        uint32_t a = ntohl(list[i].address.address4.sin_addr.s_addr);
        if (a != 0)
            addrs[(*count)++] = a;
    }
    uv_free_interface_addresses(list, n);
    return 0;
}

int get_net_info(st_dev_sys_info *rec)
{
    if (!rec)
        return -1;
    int gw_count = 0;
    uint32_t gws[k_max_gateways];
    // The gateways are copied out of the thread's buffer at once, so the loop below works on a
    // fixed list.
    if (uint32_t *list = linux_get_gateway(&gw_count))
        memcpy(gws, list, sizeof(uint32_t) * static_cast<size_t>(gw_count));
    else
        gw_count = 0;

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket");
        return -1;
    }
    std::vector<struct ifreq> reqs(k_ifconf_entries);
    struct ifconf ifc;
    memset(&ifc, 0, sizeof(ifc));
    // SIOCGIFCONF fills up to k_ifconf_entries entries and sets ifc_len to the bytes it used, from
    // which entries is derived below.
    ifc.ifc_len = static_cast<int>(reqs.size() * sizeof(struct ifreq));
    ifc.ifc_req = reqs.data();
    if (ioctl(fd, SIOCGIFCONF, &ifc) != 0) {
        perror("ioctl");
        close(fd);
        // Without the interface list, the record is left as it was.
        return 0;
    }
    char dns[32];
    // The same name server is given to every interface.
    bool have_dns = dev_sys_read_dns("/etc/resolv.conf", dns, sizeof(dns)) == 0;

    std::array<st_dev_if_info, DEV_MAX_IFS> table{};
    int count = 0;
    size_t entries = static_cast<size_t>(ifc.ifc_len) / sizeof(struct ifreq);
    for (size_t i = 0; i < entries && i < reqs.size(); ++i) {
        char name[IFNAMSIZ + 1];
        // ifr_name may fill all IFNAMSIZ bytes without a terminator, hence the extra byte.
        memcpy(name, reqs[i].ifr_name, IFNAMSIZ);
        name[IFNAMSIZ] = '\0';
        if (strcmp(name, "lo") == 0 || reqs[i].ifr_addr.sa_family != AF_INET)
            continue;
        st_dev_if_info rec_if{}; // cleared per interface: no text leaks from the previous one
        struct ifreq r;
        // Each query clears r and sets the name again, because every ioctl answers into the same
        // union.
        auto ask = [&](unsigned long req) {
            memset(&r, 0, sizeof(r));
            memcpy(r.ifr_name, reqs[i].ifr_name, IFNAMSIZ);
            return ioctl(fd, req, &r) == 0;
        };
        // The address, hardware address, netmask and flags queries must all succeed, or the
        // interface is skipped. The destination address and speed are optional.
        if (!ask(SIOCGIFADDR))
            continue;
        struct sockaddr_in sin;
        memcpy(&sin, &r.ifr_addr, sizeof(sin));
        uint32_t addr = ntohl(sin.sin_addr.s_addr);
        char addr_text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sin.sin_addr, addr_text, sizeof(addr_text));
        if (!ask(SIOCGIFHWADDR))
            continue;
        const auto *hw = reinterpret_cast<const unsigned char *>(r.ifr_hwaddr.sa_data);
        snprintf(rec_if.mac, sizeof(rec_if.mac), "%02X:%02X:%02X:%02X:%02X:%02X", hw[0], hw[1], hw[2], hw[3],
                 hw[4], hw[5]);
        if (!ask(SIOCGIFNETMASK))
            continue;
        memcpy(&sin, &r.ifr_netmask, sizeof(sin));
        uint32_t mask = ntohl(sin.sin_addr.s_addr);
        int gw = linux_find_interface_gateway(addr, mask, gws, gw_count);

        dev_ethtool_cmd ecmd;
        memset(&ecmd, 0, sizeof(ecmd));
        ecmd.cmd = k_ethtool_gset;
        memset(&r, 0, sizeof(r));
        memcpy(r.ifr_name, reqs[i].ifr_name, IFNAMSIZ);
        r.ifr_data = reinterpret_cast<char *>(&ecmd);
        // The kernel reports an unknown speed as all ones. That value, or a failed request, leaves
        // have_speed false and the speed shown as "-/-".
        bool have_speed = ioctl(fd, k_siocethtool, &r) == 0 && ethtool_cmd_speed(&ecmd) != 0xFFFFFFFFu;
        uint32_t speed = have_speed ? ethtool_cmd_speed(&ecmd) : 0;

        if (!ask(SIOCGIFFLAGS))
            continue;
        put_text(rec_if.state, sizeof(rec_if.state), (r.ifr_flags & IFF_UP) ? k_on : k_off);
        // dst_state is k_on for a nonzero destination address, k_off for zero, and stays empty if
        // the query fails.
        if (ask(SIOCGIFDSTADDR)) {
            memcpy(&sin, &r.ifr_dstaddr, sizeof(sin));
            put_text(rec_if.dst_state, sizeof(rec_if.dst_state), sin.sin_addr.s_addr ? k_on : k_off);
        }
        // The flags are asked for again because the SIOCGIFDSTADDR answer overwrote r.
        if (!ask(SIOCGIFFLAGS))
            continue;
        put_text(rec_if.type, sizeof(rec_if.type),
                 (r.ifr_flags & IFF_LOOPBACK) ? "回环接口" : (r.ifr_flags & IFF_POINTOPOINT) ? "点对点接口" : "以太网接口");
        if (!have_dns)
            continue;
        put_text(rec_if.dns, sizeof(rec_if.dns), dns);

        put_text(rec_if.name, sizeof(rec_if.name), name);
        put_text(rec_if.remark, sizeof(rec_if.remark), "--");
        snprintf(rec_if.addr, sizeof(rec_if.addr), "%s/%d", addr_text, linux_count_mask_len(mask));
        if (gw >= 0)
            put_text(rec_if.gateway, sizeof(rec_if.gateway), zut_ip_addr_to_str(gws[gw], nullptr));
        else
            put_text(rec_if.gateway, sizeof(rec_if.gateway), "-");
        // The same speed is shown for both directions: 1000 gives "1000/1000(Mbps)".
        if (have_speed)
            snprintf(rec_if.speed, sizeof(rec_if.speed), "%d/%d(Mbps)", static_cast<int>(speed),
                     static_cast<int>(speed));
        else
            put_text(rec_if.speed, sizeof(rec_if.speed), "-/-");
        // The check comes before storing, so at most DEV_MAX_IFS entries are kept and later
        // interfaces are ignored.
        if (count == DEV_MAX_IFS)
            break;
        table[static_cast<size_t>(count++)] = rec_if;
    }
    close(fd);
    {
        // The table is built locally and published in one copy under s_net_lock, so
        // dev_sys_copy_net_info never sees a half-written table. Entries past count stay zeroed.
        std::lock_guard<std::mutex> g(s_net_lock);
        rec->if_count = static_cast<uint16_t>(count);
        memcpy(rec->ifs, table.data(), sizeof(rec->ifs));
    }
    dev_log_info(0, "total net info is %d", count);
    return 0;
}

int dev_sys_copy_net_info(uint16_t *count, st_dev_if_info *out)
{
    st_dev_sys_info *rec = dev_sys_get_info();
    if (!rec || !count || !out)
        return -1;
    // The whole ifs array is copied, including entries past *count.
    std::lock_guard<std::mutex> g(s_net_lock);
    *count = rec->if_count;
    memcpy(out, rec->ifs, sizeof(rec->ifs));
    return 0;
}

int dev_get_online_info(st_dev_online_info *block)
{
    st_dev_sys_info *rec = dev_sys_get_info();
    if (!rec || !block)
        return -1;
    // There is room for DEV_MAX_HOST_IPS addresses. If get_ip_info fails, the list is reported
    // empty.
    int n = DEV_MAX_HOST_IPS;
    if (get_ip_info(block->ips, &n) != 0)
        n = 0;
    block->ip_count = static_cast<uint32_t>(n);
    // Refreshes the shared record first, then reads it back under the lock.
    get_net_info(rec);
    uint16_t if_count = 0;
    st_dev_if_info ifs[DEV_MAX_IFS];
    dev_sys_copy_net_info(&if_count, ifs);
    block->if_count = if_count;
    memcpy(block->ifs, ifs, sizeof(ifs));
    return 0;
}

int dev_online_info_parse(const void *data, size_t len, st_dev_online_info *out)
{
    // Only a block of exactly the structure's size is accepted.
    if (!data || !out || len != sizeof(*out))
        return -1;
    memcpy(out, data, sizeof(*out));
    // Counts from the received block are clamped, so callers can index ips and ifs with them.
    if (out->ip_count > DEV_MAX_HOST_IPS)
        out->ip_count = DEV_MAX_HOST_IPS;
    if (out->if_count > DEV_MAX_IFS)
        out->if_count = DEV_MAX_IFS;
    // Every entry, used or not, gets each text field terminated in its last byte, so later string
    // reads stay inside the field.
    for (auto &i : out->ifs) {
        i.name[sizeof(i.name) - 1] = i.remark[sizeof(i.remark) - 1] = i.addr[sizeof(i.addr) - 1] = '\0';
        i.gateway[sizeof(i.gateway) - 1] = i.dst_state[sizeof(i.dst_state) - 1] = i.dns[sizeof(i.dns) - 1] = '\0';
        i.mac[sizeof(i.mac) - 1] = i.type[sizeof(i.type) - 1] = i.speed[sizeof(i.speed) - 1] = '\0';
        i.state[sizeof(i.state) - 1] = '\0';
    }
    return 0;
}

} // extern "C"
