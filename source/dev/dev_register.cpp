/*
 * Runs the agent's registration exchange with one center over a single shared connection instance.
 * dev_register_task checks and resolves the host, records the address with cli_rec_reg_ip, stores
 * the code and name in the system record and runs client_register_tcp_task, which hands
 * custom_init to to_server. The connection then calls snd_first_msg_to_peer to send the first
 * request and rcv_msg_from_peer for each answer, stepping s_st.exch_state from start to first sent
 * to pack sent. on_end copies the outcome into the task argument. s_st holds the exchange's state
 * between callbacks and is reset in each custom_init.
 */
#include "dev_register.h"

#include "auth_lib.h"
#include "cli_spa.h"
#include "dev_log.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "dev_task.h"
#include "ip_wire.h"
#include "msg_header.h"
#include "server_key_pool.h"
#include "zut.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Sub-code 1 is the first request and its answer; sub-code 2 is the registration data and the
// center's decision.
constexpr uint16_t k_topic = 102;
constexpr uint16_t k_sub_first = 1;
constexpr uint16_t k_sub_pack = 2;
// Requests carry a 24-byte header and replies a 20-byte one, so request fields start at 24 and
// reply fields at 20.
constexpr size_t k_req_hdr = 24;
constexpr size_t k_reply_hdr = 20;
constexpr size_t k_off_sub = 10;
constexpr size_t k_machine_code_len = 32;
constexpr size_t k_challenge_len = 16;
constexpr size_t k_transfer_key_len = 24;
constexpr size_t k_enc_key_max = 256;
// Second request, from the message start.
constexpr size_t k_pack_off_key_len = 40;
// The encrypted key area runs from 44 to 299, exactly k_enc_key_max (256) bytes before the data
// length at 300.
constexpr size_t k_pack_off_key = 44;
constexpr size_t k_pack_off_data_len = 300;
constexpr size_t k_pack_off_data = 304;

// custom_init sets start, a sent first request moves to first sent, and a handled first answer
// moves to pack sent; 0 means no exchange is set up.
constexpr int k_exch_start = 1;
constexpr int k_exch_first_sent = 2;
constexpr int k_exch_pack_sent = 3;

struct reg_state {
    int exch_state = 0;
    char addr[CLI_TASK_TEXT_SIZE] = "";
    char domain[CLI_TASK_TEXT_SIZE] = "";
    uint16_t port = 0;
    char result_text[CLI_TASK_TEXT_SIZE] = "";
    char machine_code[64] = "";
    uint8_t challenge[k_challenge_len] = {};
    uint32_t pub_key_len = 0;
    char pub_key[REG_PUB_KEY_MAX + 1] = "";
    uint8_t transfer_key[k_transfer_key_len] = {};
    int center_index = 0;
};
reg_state s_st; // used only by the connection holding the module's busy flag

std::atomic<int (*)(char *, int)> s_machine_code_source{nullptr};

// Created on the first call as a function-local static and shared by every registration;
// dev_register_conn returns the same pointer.
st_cli_tcp *conn_instance()
{
    static st_cli_tcp *s_p_conn = cli_tcp_new("register");
    return s_p_conn;
}

// Wire integers are little-endian: 0x1234 is written as 34 12.
void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// -1 when pkt_bytes refuses the range, and *v is then left untouched.
int le32(const st_pkt_reader *r, size_t off, uint32_t *v)
{
    uint8_t b[4];
    if (pkt_bytes(r, off, b, sizeof(b)) != 0)
        return -1;
    *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return 0;
}

// A text of at most n - 1 characters from an n-byte field; always terminated.
int text_field(const st_pkt_reader *r, size_t off, size_t n, char *out)
{
    // The whole n-byte field must lie inside the message even though its last byte is dropped:
    // with n 128, 127 bytes are kept and byte 127 becomes the terminator.
    if (!pkt_has(r, off, n))
        return -1;
    memcpy(out, r->data + off, n - 1);
    out[n - 1] = '\0';
    return 0;
}

// Writes no terminator, so dst must already be zeroed; get_request_pack clears the pack first and
// passes size - 1 where a terminator has to remain.
void copy_field(char *dst, size_t n, const char *src)
{
    size_t len = strnlen(src, n);
    memcpy(dst, src, len);
}

// The test source, when set, replaces auth_gen_machine_code; snd_auth1_req treats any nonzero
// return as failure.
int machine_code(char *out, int cap)
{
    auto source = s_machine_code_source.load();
    return source ? source(out, cap) : auth_gen_machine_code(out, cap);
}

// A failure is only logged here; the caller decides whether to close the connection.
int send_built(st_cli_tcp *conn, uint16_t sub)
{
    if (to_uv_snd(conn) != 0) {
        dev_log_err(LOG_CODE_ERROR, "发送报文错误:%d-%d", k_topic, sub);
        return -1;
    }
    return 0;
}

int snd_auth1_req(st_cli_tcp *conn)
{
    st_dev_sys_info *sys = dev_sys_get_info();
    if (!sys) {
        dev_log_err(LOG_CODE_ERROR, "dev_sys_get_info error");
        return -1;
    }
    char code[sizeof(s_st.machine_code)] = "";
    // A code shorter than 32 characters is refused, since exactly 32 of its bytes go into the
    // request and the later proof reuses them.
    if (machine_code(code, sizeof(code)) != 0 || strnlen(code, sizeof(code)) < k_machine_code_len) {
        dev_log_err(LOG_CODE_ERROR, "get machine code error");
        return -1;
    }
    snprintf(s_st.machine_code, sizeof(s_st.machine_code), "%s", code);
    st_cli_msg_buf *buf = cli_tcp_snd_buf(conn);
    // buf->size is read as the room available (init_snd_buf precedes each build) and afterwards
    // set to the message length; 116 bytes are needed.
    if (!buf || !buf->data || buf->size < REG_FIRST_REQ_LEN)
        return -1;
    uint8_t *m = buf->data;
    memset(m, 0, REG_FIRST_REQ_LEN);
    // Layout after the header: marker at 24, machine code 28..59, timestamp at 92, digest
    // 100..115.
    put_le32(m + 24, REG_MARKER);
    memcpy(m + 28, s_st.machine_code, k_machine_code_len);
    // The code field stays zero: a code masked with the machine code that
    // travels beside it would be readable by anyone on the path, and the
    // controller does not use the field.
    put_le32(m + 92, zut_get_cur_timestamp());
    // The digest covers bytes 24..115 while its own field is still zero; the header is written
    // last, over bytes 0..23, which lie outside the digested range.
    if (gen_md5_and_salt(m + k_req_hdr, REG_FIRST_REQ_LEN - k_req_hdr, msg_get_hdr_salt(), m + 100, 16) != 0) {
        snprintf(s_st.result_text, sizeof(s_st.result_text), "gen md5 info error");
        return -1;
    }
    if (msg_get_header_1_0(m, REG_FIRST_REQ_LEN, k_topic, k_sub_first, 0) != 0)
        return -1;
    buf->size = REG_FIRST_REQ_LEN;
    return send_built(conn, k_sub_first);
}

int snd_reg_des_pack(st_cli_tcp *conn)
{
    st_cli_msg_buf *buf = cli_tcp_snd_buf(conn);
    // The fixed part up to the data length field takes 304 bytes, and the cipher text gets
    // whatever room remains.
    if (!buf || !buf->data || buf->size < k_pack_off_data)
        return -1;
    uint8_t *m = buf->data;
    memset(m, 0, k_pack_off_data);

    // The proof input is the machine code followed by the 16-byte challenge, e.g. 32 + 16 = 48
    // bytes; its salted digest fills bytes 24..39.
    std::vector<uint8_t> proof_in(strnlen(s_st.machine_code, k_machine_code_len) + k_challenge_len);
    memcpy(proof_in.data(), s_st.machine_code, proof_in.size() - k_challenge_len);
    memcpy(proof_in.data() + proof_in.size() - k_challenge_len, s_st.challenge, k_challenge_len);
    if (gen_md5_and_salt(proof_in.data(), static_cast<int>(proof_in.size()), msg_get_hdr_salt(), m + k_req_hdr,
                         16) != 0) {
        dev_log_err(LOG_CODE_ERROR, "gen md5 info error");
        return -1;
    }

    // A fresh 24-byte key is made for each exchange and kept in s_st so that custom_init and
    // on_end can wipe it.
    int key_len = 0;
    if (server_gen_24bytes_key(s_st.transfer_key, sizeof(s_st.transfer_key), &key_len) != 0 ||
        key_len != static_cast<int>(k_transfer_key_len))
        return -1;
    uint8_t enc_key[1024];
    int enc_len = sizeof(enc_key);
    // The key is encrypted under the center's public key from the first answer; a result above 256
    // bytes would not fit the area at 44, so the step fails.
    if (auth_encrypt_info_by_pub_key(s_st.pub_key, static_cast<int>(s_st.pub_key_len), enc_key, &enc_len,
                                     s_st.transfer_key, key_len) != 0 ||
        enc_len <= 0 || enc_len > static_cast<int>(k_enc_key_max))
        return -1;
    put_le16(m + k_pack_off_key_len, static_cast<uint16_t>(enc_len));
    memcpy(m + k_pack_off_key, enc_key, static_cast<size_t>(enc_len));

    // 20480 bytes hold the 16342-byte registration data plus the device's public key.
    std::unique_ptr<uint8_t[]> pack(new (std::nothrow) uint8_t[REG_PACK_BUF_SIZE]);
    if (!pack) {
        dev_log_err(LOG_CODE_ERROR, "malloc error");
        return -1;
    }
    st_dev_sys_info *sys = dev_sys_get_info();
    int pack_len = get_request_pack(sys ? sys->auth_code : nullptr, pack.get(), REG_PACK_BUF_SIZE);
    if (pack_len < 0)
        return -1;
    int cipher_len = 0;
    uint8_t *data = m + k_pack_off_data;
    // The cipher text goes straight into the send buffer after offset 304; the plaintext is wiped
    // whether or not encryption succeeds.
    int rc = gen_aes_encrypt(pack.get(), pack_len, s_st.transfer_key, data,
                             static_cast<int>(buf->size - k_pack_off_data), &cipher_len);
    OPENSSL_cleanse(pack.get(), REG_PACK_BUF_SIZE);
    if (rc != 0)
        return -1;
    put_le32(m + k_pack_off_data_len, static_cast<uint32_t>(cipher_len));
    // The length is 304 plus the cipher length, e.g. a 16352-byte cipher gives 16656.
    uint32_t total = static_cast<uint32_t>(k_pack_off_data + static_cast<size_t>(cipher_len));
    if (msg_get_header_1_0(m, total, k_topic, k_sub_pack, 0) != 0)
        return -1;
    buf->size = total;
    return send_built(conn, k_sub_pack);
}

// Anything other than a first request built and sent in start state marks the connection failed
// and closes it.
void snd_first_msg_to_peer(st_cli_tcp *conn)
{
    init_snd_buf(conn);
    if (s_st.exch_state == k_exch_start && snd_auth1_req(conn) == 0) {
        s_st.exch_state = k_exch_first_sent;
        return;
    }
    cli_tcp_set_error(conn, CLI_TCP_ERR_FIRST_MSG, 0);
    close_socket(conn);
}

int rcv_auth1_res(st_cli_tcp *conn, const uint8_t *msg, size_t len)
{
    // The challenge and the center's key are stored in s_st, where snd_reg_des_pack reads them,
    // and the second request is built at once.
    st_reg_first_reply r;
    if (reg_parse_first_reply(msg, len, &r) != 0)
        return -1;
    memcpy(s_st.challenge, r.challenge, sizeof(s_st.challenge));
    s_st.pub_key_len = r.pub_key_len;
    memcpy(s_st.pub_key, r.pub_key, sizeof(s_st.pub_key));
    init_snd_buf(conn);
    return snd_reg_des_pack(conn);
}

// The runtime fields of a saved center's record start afresh: the index
// may have served another center in this process.
void reset_runtime_fields(int index)
{
    st_dev_sys_info *sys = dev_sys_get_info();
    // Only indexes 1..DEV_MAX_CENTERS-1 are reset; index 0 is left alone.
    if (!sys || index < 1 || index >= DEV_MAX_CENTERS)
        return;
    st_dev_center_info &c = sys->centers.centers[index];
    c.resolve_time = 0;
    c.refuse_cnt = c.delete_cnt = c.fail_cnt = 0;
    c.conn_state = DEV_CENTER_NOT_TRIED;
    c.last_time = c.last_ok_time = 0;
    c.local_id = 0;
    memset(c.dev_name, 0, sizeof(c.dev_name));
    c.today_times = c.today_permit_times = c.yesterday_times = c.yesterday_permit_times = 0;
    memset(c.server_version, 0, sizeof(c.server_version));
}

int rcv_reg_response(st_cli_tcp *conn, const uint8_t *msg, size_t len, bool final_step)
{
    st_reg_response r;
    if (reg_parse_response(msg, len, &r) != 0)
        return -1;
    // Only an acceptance after the data was sent is final: the center is saved under this run's
    // address and domain, with the port and name from the answer.
    if (r.result == 1 && final_step) {
        int index = 0;
        if (dev_cli_save_center_v2(s_st.addr, s_st.domain, r.cmd_port, r.name, &index) != 0) {
            dev_log_err(LOG_CODE_ERROR, "save center %s:%d error", s_st.addr, r.cmd_port);
            return -1;
        }
        reset_runtime_fields(index);
        // on_end hands this index back only when the run ends with CLI_TCP_OK.
        s_st.center_index = index;
        cli_tcp_set_error(conn, CLI_TCP_OK, 1);
        return 0;
    }
    if (r.result == 1)
        return -1; // an acceptance before the registration data was sent
    // A refusal text of at most 127 characters becomes the result text that on_end copies into the
    // task message.
    dev_log_err(LOG_CODE_ERROR, "%s", r.text);
    snprintf(s_st.result_text, sizeof(s_st.result_text), "%s", r.text);
    cli_tcp_set_error(conn, CLI_REG_ERR_REFUSED, 1);
    return -1;
}

void rcv_msg_from_peer(st_cli_tcp *conn, const uint8_t *msg, size_t len)
{
    if (msg_check_reply_header(msg, len, k_topic) != 0) {
        cli_tcp_set_error(conn, CLI_TCP_ERR_MALFORMED, 1);
        close_socket(conn);
        return;
    }
    st_pkt_reader r = pkt_reader_make(msg, len);
    uint8_t sub_b[2] = {};
    // If the sub-code cannot be read, sub stays 0, matches no branch, and the exchange is rejected
    // below.
    pkt_bytes(&r, k_off_sub, sub_b, 2);
    uint16_t sub = static_cast<uint16_t>(sub_b[0] | sub_b[1] << 8);
    // Each sub-code is accepted only in the state that expects it.
    if (sub == k_sub_first && s_st.exch_state == k_exch_first_sent) {
        if (rcv_auth1_res(conn, msg, len) == 0) {
            s_st.exch_state = k_exch_pack_sent;
            return;
        }
    } else if (sub == k_sub_pack && s_st.exch_state == k_exch_pack_sent) {
        if (rcv_reg_response(conn, msg, len, true) == 0) {
            close_socket(conn);
            return;
        }
    } else if (sub == k_sub_pack && s_st.exch_state == k_exch_first_sent) {
        // The center refused the first request: its final word.
        rcv_reg_response(conn, msg, len, false);
    } else if (sub == k_sub_first || sub == k_sub_pack) {
        dev_log_err(LOG_CODE_ERROR, "状态机错误...");
    }
    // Every path that did not return, including a handled refusal, ends here rejected and closed.
    cli_tcp_set_error(conn, CLI_TCP_ERR_REJECTED, 0);
    close_socket(conn);
}

// Called through arg->module_init for each run: the old transfer key is wiped before s_st is
// reset, then this run's addressing is copied in and the callbacks are installed.
void custom_init(st_cli_tcp *conn, st_task_arg *arg)
{
    OPENSSL_cleanse(s_st.transfer_key, sizeof(s_st.transfer_key));
    s_st = reg_state();
    s_st.exch_state = k_exch_start;
    snprintf(s_st.addr, sizeof(s_st.addr), "%s", arg->addr);
    snprintf(s_st.domain, sizeof(s_st.domain), "%s", arg->domain);
    s_st.port = arg->port;
    set_handle_func(conn, rcv_msg_from_peer, snd_first_msg_to_peer);
    set_end_func(conn, on_end);
}

// Only a connect failure gets a text of its own; otherwise the message is whatever text the
// exchange left, possibly empty.
void on_end(st_cli_tcp *, st_task_arg *arg, int code)
{
    if (code == CLI_TCP_ERR_CONNECT)
        snprintf(s_st.result_text, sizeof(s_st.result_text), "无法链接到服务器");
    snprintf(arg->message, sizeof(arg->message), "%s", s_st.result_text);
    arg->center_id = code == CLI_TCP_OK ? s_st.center_index : 0;
    OPENSSL_cleanse(s_st.transfer_key, sizeof(s_st.transfer_key));
}

} // namespace

extern "C" {

// The challenge is at 20..35, the key length at 36 and the key text from 40; the 552-byte minimum
// is 40 plus the 512-byte largest key, so any allowed key lies inside the checked length.
int reg_parse_first_reply(const void *msg, size_t len, st_reg_first_reply *out)
{
    if (!msg || !out)
        return -1;
    memset(out, 0, sizeof(*out));
    st_pkt_reader r = pkt_reader_make(msg, len);
    if (len < REG_FIRST_REPLY_LEN || pkt_bytes(&r, 20, out->challenge, sizeof(out->challenge)) != 0 ||
        le32(&r, 36, &out->pub_key_len) != 0)
        return -1;
    // Lengths of 0 or above 512 are refused before copying, so the terminator stays inside the
    // 513-byte field.
    if (out->pub_key_len == 0 || out->pub_key_len > REG_PUB_KEY_MAX ||
        pkt_bytes(&r, 40, out->pub_key, out->pub_key_len) != 0)
        return -1;
    out->pub_key[out->pub_key_len] = '\0';
    return 0;
}

int reg_parse_response(const void *msg, size_t len, st_reg_response *out)
{
    if (!msg || !out)
        return -1;
    memset(out, 0, sizeof(*out));
    st_pkt_reader r = pkt_reader_make(msg, len);
    uint32_t result = 0;
    uint8_t port[2] = {};
    // Result at 20, text 24..151, port at 152, name 178..305, which is why 306 bytes are required;
    // bytes 154..177 are not read.
    if (len < REG_RESPONSE_LEN || le32(&r, 20, &result) != 0 || text_field(&r, 24, 128, out->text) != 0 ||
        pkt_bytes(&r, 152, port, 2) != 0 || text_field(&r, 178, 128, out->name) != 0)
        return -1;
    out->result = static_cast<int32_t>(result);
    out->cmd_port = static_cast<uint16_t>(port[0] | port[1] << 8);
    return 0;
}

// Builds in place: record fields, version and online information, then the public key after the
// 16342-byte struct, and last an MD5 over the whole total, taken while the md5 field is still
// zero.
int get_request_pack(const char *auth_code, uint8_t *buf, size_t cap)
{
    st_dev_sys_info *sys = dev_sys_get_info();
    if (!sys || !buf || sys->pub_key_len < 0 || sys->pub_key_len > DEV_PUB_KEY_SIZE)
        return -1;
    size_t pub_len = static_cast<size_t>(sys->pub_key_len);
    size_t total = sizeof(st_reg_pack) + pub_len;
    if (cap < total)
        return -1;
    memset(buf, 0, total);
    st_reg_pack *p = reinterpret_cast<st_reg_pack *>(buf);
    // Name and domain keep a terminator because only 63 of 64 bytes are copied; finger, auth code
    // and second name may fill their fields with none.
    copy_field(p->dev_name, sizeof(p->dev_name) - 1, sys->dev_name);
    copy_field(p->domain, sizeof(p->domain) - 1, sys->domain);
    copy_field(p->finger, sizeof(p->finger), sys->finger);
    if (auth_code)
        copy_field(p->auth_code, sizeof(p->auth_code), auth_code);
    copy_field(p->second_name, sizeof(p->second_name), sys->second_name);
    if (dev_get_version_info(&p->version) != 0)
        return -1;
    st_dev_online_info online{};
    if (dev_get_online_info(&online) != 0)
        return -1;
    memset(online.head, 0, sizeof(online.head));
    memcpy(&p->online, &online, sizeof(online));
    p->pub_key_len = static_cast<uint32_t>(pub_len);
    memcpy(buf + sizeof(st_reg_pack), sys->pub_key, pub_len);
    unsigned char md5[16];
    int md5_len = sizeof(md5);
    if (gen_md5_info(buf, static_cast<int>(total), md5, &md5_len) != 0)
        return -1;
    memcpy(p->md5, md5, sizeof(md5));
    return static_cast<int>(total);
}

// The message and center id are cleared first, so a run that never reaches on_end leaves them
// empty; the done flag is stored atomically for whoever polls the progress.
void *client_register_tcp_task(st_task_arg *arg)
{
    if (!arg)
        return nullptr;
    arg->module_init = custom_init;
    arg->message[0] = '\0';
    arg->center_id = 0;
    // A caller that gave up on a busy module gets 1 and an empty text.
    arg->result = to_server(conn_instance(), arg);
    if (arg->progress)
        __atomic_store_n(&arg->progress->done, 1, __ATOMIC_SEQ_CST);
    return arg->progress;
}

int dev_register_task(const char *auth_code, const char *dev_name, const char *host, int port, char *message,
                      int *index_out)
{
    if (message)
        message[0] = '\0';
    st_dev_sys_info *sys = dev_sys_get_info();
    if (!sys) {
        dev_log_err(LOG_CODE_ERROR, "get dev sys info error in dev_register_task");
        return -1;
    }
    // A missing input or a port outside 1..65535 fails with an empty message.
    if (!auth_code || !dev_name || !host || !host[0] || port < 1 || port > 65535)
        return -1;
    st_task_arg arg{};
    // Text read as IPv4 is used directly with no domain; otherwise the host must fit the domain
    // field and resolve.
    if (zut_is_ip_v4_addr(host) == 0) {
        snprintf(arg.addr, sizeof(arg.addr), "%s", host);
    } else {
        if (strnlen(host, sizeof(arg.domain)) >= sizeof(arg.domain) ||
            task_dom_to_ip(host, arg.addr, sizeof(arg.addr)) != 0) {
            if (message)
                snprintf(message, CLI_TASK_TEXT_SIZE, "解析地址错误.");
            return -1;
        }
        snprintf(arg.domain, sizeof(arg.domain), "%s", host);
    }
    uint32_t addr = 0;
    // The address is recorded before connecting and cleared after the task, whatever its result.
    if (zut_ip_str_to_addr(arg.addr, &addr) != 0 ||
        cli_rec_reg_ip(addr, static_cast<uint16_t>(port), arg.addr) != 0) {
        if (message)
            snprintf(message, CLI_TASK_TEXT_SIZE, "给防火墙发送消息失败");
        return -1;
    }
    arg.port = static_cast<uint16_t>(port);
    // Truncated to 63 characters in the shared record, where snd_reg_des_pack and get_request_pack
    // read them.
    snprintf(sys->auth_code, sizeof(sys->auth_code), "%.63s", auth_code);
    snprintf(sys->dev_name, sizeof(sys->dev_name), "%.63s", dev_name);
    // arg and progress live on this stack; arg.result is read right after task_run returns.
    st_progress progress{};
    snprintf(progress.name, sizeof(progress.name), "register");
    progress.running = 1;
    arg.progress = &progress;

    task_run(client_register_tcp_task, &arg);
    cli_clear_reg_ip();
    if (arg.result == CLI_TCP_OK) {
        // The new center is contacted at once, whatever its index served before.
        task_light_task(arg.center_id, 1);
        if (index_out)
            *index_out = arg.center_id;
        return 0;
    }
    if (message)
        snprintf(message, CLI_TASK_TEXT_SIZE, "%s", arg.message);
    return -1;
}

st_cli_tcp *dev_register_conn(void)
{
    return conn_instance();
}

void dev_register_set_machine_code_source(int (*source)(char *text_out, int capacity))
{
    // Stored atomically; machine_code loads it at each first request.
    s_machine_code_source.store(source);
}

} // extern "C"
