#include "nf_core.h"

#include "dev_log.h"
#include "dev_process.h"
#include "ip_core_flow.h"
#include "ip_core_input.h"
#include "ip_core_output.h"
#include "nf_worker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

constexpr const char *k_product_word = "voderiv";

nfq_handle *s_p_nfq_handle = nullptr;
nfq_q_handle *s_p_input_queue = nullptr;
nfq_q_handle *s_p_output_queue = nullptr;
int s_ker_dev_fd = -1;

void sleep_ms(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The task record's words are naturally aligned (see task_cfg.h).
int32_t load_word(const int32_t *w)
{
    return __atomic_load_n(w, __ATOMIC_SEQ_CST);
}

void store_word(int32_t *w, int32_t v)
{
    __atomic_store_n(w, v, __ATOMIC_SEQ_CST);
}

bool packet_id(nfq_data *nfa, uint32_t *id)
{
    nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph)
        return false;
    *id = ntohl(ph->packet_id);
    return true;
}

// Whether a raw send of the packet can succeed: no larger than the MTU of
// the route to its destination.
bool nf_resend_fits(const unsigned char *packet, size_t len)
{
    if (len < 20)
        return false;
    size_t total = static_cast<size_t>(packet[2]) << 8 | packet[3];
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    memcpy(&to.sin_addr.s_addr, packet + 16, 4);
    int mtu = 0;
    socklen_t mtu_len = sizeof(mtu);
    bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) == 0 &&
              getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &mtu_len) == 0 && total <= static_cast<size_t>(mtu);
    close(fd);
    return ok;
}

int ip_header_len(const unsigned char *payload, int len)
{
    return len > 0 ? (payload[0] & 0x0F) * 4 : 0;
}

// Raw socket that sends complete IPv4 packets as they are.
int raw_open()
{
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0)
        return -1;
    int on = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof(on)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int raw_send(int fd, const void *packet, size_t len)
{
    if (!packet || len < 20)
        return -1;
    const auto *p = static_cast<const uint8_t *>(packet);
    size_t total = static_cast<size_t>(p[2]) << 8 | p[3];
    if (total < 20 || total > len)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    memcpy(&to.sin_addr.s_addr, p + 16, 4);
    ssize_t sent = sendto(fd, p, total, 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
    return sent == static_cast<ssize_t>(total) ? 0 : -1;
}

} // namespace

extern "C" {

const char *get_mmap_cnode_name(void)
{
    thread_local char s_sz_node[64];
    char node[32];
    snprintf(node, sizeof(node), "%s-nod", k_product_word);
    snprintf(s_sz_node, sizeof(s_sz_node), "/dev/%s", node);
    return s_sz_node;
}

int snd_new_pack(const void *packet, size_t len)
{
    int fd = raw_open();
    if (fd < 0)
        return -1;
    int rc = raw_send(fd, packet, len);
    close(fd);
    return rc;
}

// The id and IPv4 packet of a queued message. False with *rc set when the
// callback is done: no id (no verdict can be given, 1), or no packet to
// look at, which is let through rather than left to clog the queue.
static bool queued_packet(nfq_q_handle *qh, nfq_data *nfa, uint32_t *id, unsigned char **payload, int *len, int *rc)
{
    if (!packet_id(nfa, id)) {
        *rc = 1;
        return false;
    }
    *len = nfq_get_payload(nfa, payload);
    if (*len <= 0 || !*payload) {
        *rc = nfq_set_verdict(qh, *id, NF_ACCEPT, 0, nullptr);
        return false;
    }
    return true;
}

int handle_packet_in(nfq_q_handle *qh, nfgenmsg *msg, nfq_data *nfa, void *data)
{
    (void)msg;
    (void)data;
    uint32_t id = 0;
    unsigned char *payload = nullptr;
    int len = 0, rc = 0;
    if (!queued_packet(qh, nfa, &id, &payload, &len, &rc))
        return rc;
    int drop = 0;
    ip_input_handle(payload, static_cast<size_t>(len), ip_header_len(payload, len), &drop);
    return nfq_set_verdict(qh, id, drop ? NF_DROP : NF_ACCEPT, 0, nullptr);
}

int handle_packet_out(nfq_q_handle *qh, nfgenmsg *msg, nfq_data *nfa, void *data)
{
    (void)msg;
    (void)data;
    uint32_t id = 0;
    unsigned char *payload = nullptr;
    int len = 0, rc = 0;
    if (!queued_packet(qh, nfa, &id, &payload, &len, &rc))
        return rc;
    unsigned char buf[NF_REPLACE_BUF_SIZE];
    size_t new_len = 0;
    int resend = 0;
    ip_output_handle(payload, static_cast<size_t>(len), ip_header_len(payload, len), buf, sizeof(buf), &new_len,
                     &resend);
    if (new_len == 0 || new_len > sizeof(buf))
        return nfq_set_verdict(qh, id, NF_ACCEPT, 0, nullptr);
    if (!resend)
        return nfq_set_verdict(qh, id, NF_ACCEPT, static_cast<uint32_t>(new_len), buf);
    // The untouched packet follows its replacement. A raw send cannot
    // fragment: one larger than the route's MTU would be lost, so it leaves
    // as it came instead, without a token.
    // The socket is opened first, so a host out of sockets lets the
    // original leave unchanged instead of losing it.
    int fd = raw_open();
    if (fd < 0 || !nf_resend_fits(payload, static_cast<size_t>(len))) {
        if (fd >= 0)
            close(fd);
        return nfq_set_verdict(qh, id, NF_ACCEPT, 0, nullptr);
    }
    // Sent after the verdict: the replacement's connection-tracking entry
    // is then confirmed and the copy joins it. Sent before, the copy makes
    // an entry of its own that clashes with the replacement's, and the
    // kernel drops an echo request that loses that race.
    rc = nfq_set_verdict(qh, id, NF_ACCEPT, static_cast<uint32_t>(new_len), buf);
    if (raw_send(fd, payload, static_cast<size_t>(len)) != 0)
        dev_log_err(LOG_CODE_ERROR, "resend of the original packet failed");
    close(fd);
    return rc;
}

void nf_release(void)
{
    if (s_ker_dev_fd > 0)
        close(s_ker_dev_fd);
    s_ker_dev_fd = -1;
    if (s_p_input_queue)
        nfq_destroy_queue(s_p_input_queue);
    if (s_p_output_queue)
        nfq_destroy_queue(s_p_output_queue);
    s_p_input_queue = nullptr;
    s_p_output_queue = nullptr;
    if (s_p_nfq_handle)
        nfq_close(s_p_nfq_handle);
    s_p_nfq_handle = nullptr;
}

int nf_init(void)
{
    // Optional: held open while the filter runs, nothing is exchanged.
    s_ker_dev_fd = open(get_mmap_cnode_name(), O_RDWR | O_SYNC | O_CLOEXEC);
    const char *err = nullptr;
    s_p_nfq_handle = nfq_open();
    if (!s_p_nfq_handle)
        err = "Error opening nfq library\n";
    else if (nfq_unbind_pf(s_p_nfq_handle, AF_INET) < 0)
        err = "Error nfq_unbind_pf\n";
    else if (nfq_bind_pf(s_p_nfq_handle, AF_INET) < 0)
        err = "Error nfq_bind_pf\n";
    else if (!(s_p_input_queue = nfq_create_queue(s_p_nfq_handle, NF_QUEUE_INPUT, handle_packet_in, nullptr)))
        err = "Error creating queue 1\n";
    else if (!(s_p_output_queue = nfq_create_queue(s_p_nfq_handle, NF_QUEUE_OUTPUT, handle_packet_out, nullptr)))
        err = "Error creating queue 2\n";
    else if (nfq_set_mode(s_p_input_queue, NFQNL_COPY_PACKET, NF_COPY_RANGE) < 0 ||
             nfq_set_mode(s_p_output_queue, NFQNL_COPY_PACKET, NF_COPY_RANGE) < 0)
        err = "Error setting copy mode\n";
    if (err) {
        fputs(err, stderr);
        nf_release();
        return -1;
    }
    return 0;
}

void start_nf_task(void *arg)
{
    if (!s_p_nfq_handle)
        return;
    int fd = nfq_fd(s_p_nfq_handle);
    if (fd < 0)
        return;
    // Whole messages: a cut one carries no verdict and would stay queued.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[NF_RECV_BUF_SIZE]);
    if (!buf)
        return;
    timeval tv{};
    tv.tv_sec = NF_RECV_TIMEOUT_MS / 1000;
    tv.tv_usec = (NF_RECV_TIMEOUT_MS % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    while (!nf_worker_should_stop(arg)) {
        ssize_t n = recv(fd, buf.get(), NF_RECV_BUF_SIZE, 0);
        if (n < 0)
            continue;
        nfq_handle_packet(s_p_nfq_handle, buf.get(), static_cast<int>(n));
    }
}

void voderiv_firewall_main(task_cfg_t *task_record)
{
    if (!task_record)
        return;
    bool ok = false;
    if (ip_core_init() != 0)
        puts("ip core init error.");
    else if (nf_init() != 0)
        puts("nf init error.");
    else if (dev_process_init() != 0)
        puts("dev process init error.");
    else
        ok = true;

    // The workers follow the task's stop flag through a flag of their own,
    // so a half-started filter can stop them without stopping the daemon.
    int32_t workers_stop = 0;
    st_nf_worker_arg worker_arg{&workers_stop};
    std::vector<std::thread> workers;
    if (ok) {
        try {
            workers.emplace_back(start_nf_task, &worker_arg);
            workers.emplace_back(dev_process_task_cb, &worker_arg);
            workers.emplace_back(ip_core_tm_task, &worker_arg);
        } catch (...) {
            puts("nf task start error.");
            ok = false;
        }
    }
    if (ok) {
        sleep_ms(NF_START_WAIT_MS);
        store_word(&task_record->result, 0);
        while (load_word(&task_record->stop_flag) == 0)
            sleep_ms(100);
    }
    store_word(&workers_stop, 1);
    // The workers use the tables and queues: they end before those go.
    for (auto &t : workers)
        t.join();
    ip_core_release();
    nf_release();
    dev_process_release();
    if (!ok)
        store_word(&task_record->result, -1);
}

} // extern "C"
