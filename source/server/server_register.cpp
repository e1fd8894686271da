#include "server_register.h"

#include "auth_lib.h"
#include "dev_device_ini.h"
#include "device_ops.h"
#include "dev_ini_check.h"
#include "dev_log.h"
#include "dev_sys.h"
#include "msg_header.h"
#include "server_dev.h"
#include "server_register_msg.h"
#include "server_register_state.h"
#include "server_guard.h"
#include "server_v2.h"
#include "zut.h"
#include "zut_i18n.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace {

std::atomic<unsigned> s_wait_ms{SERVER_REG_WAIT_MS};

// Refusal texts travel to the agent exactly as they are; marked so that
// the catalogue holds them for the console, which shows them translated.
constexpr char k_txt_disabled[] = N_("当前系统不允许注册");
constexpr char k_txt_clock[] = "client's clock error";
constexpr char k_txt_bad_name[] = N_("设备名不符合要求");
constexpr char k_txt_md5_fail[] = N_("计算MD5错误");
constexpr char k_txt_md5_bad[] = N_("HASH值计算错误");
constexpr char k_txt_code[] = N_("验证码错误");
constexpr char k_txt_state[] = N_("验证服务器状态错误");
constexpr char k_txt_add_fail[] = N_("服务端记录注册设备的时候错误");
constexpr char k_txt_bad_finger[] = N_("注册设备失败:设备指纹格式错误");
constexpr char k_txt_bad_key[] = N_("注册设备失败:公钥格式错误");
constexpr char k_txt_other_key[] = N_("该设备已用另一个公钥注册，请先在控制器上删除该设备");
constexpr char k_txt_old_version[] =
    N_("first-version registration refused: this controller takes agents of protocol version 2 only");

// Log causes of the lines a stranger can repeat (the framework's are
// below 24, the online channel's from 32).
constexpr unsigned k_cause_first_len = 40;
constexpr unsigned k_cause_clock = 41;
constexpr unsigned k_cause_first_md5 = 42;
constexpr unsigned k_cause_data_len = 43;
constexpr unsigned k_cause_keypair = 44;
constexpr unsigned k_cause_add = 45;

bool log_now(unsigned cause)
{
    return dev_log_limit(DEV_LOG_KIND_FRAMING, cause) != 0;
}

// The peer's address for its rates (0 when unknown: all such share one).
uint32_t peer_addr(const st_reg_conn_io *io)
{
    uint32_t addr = 0;
    uint16_t port = 0;
    if (!io->peer || io->peer(io->ctx, &addr, &port) != 0)
        return 0;
    return addr;
}

struct pkey_deleter {
    void operator()(EVP_PKEY *k) const { free_evp_key(k); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;

// The result reply (also the refusal of a first request), in the
// connection's version; a version-2 acceptance is signed over the
// exchange, a refusal changes nothing on the agent and goes unsigned.
int snd_reg_response(const st_reg_conn_io *io, uint32_t result, const char *text)
{
    uint8_t reply[MSG_V2_REG_RESULT_LEN];
    st_msg_buf buf = {reply, sizeof(reply)};
    const st_dev_sys_info *sys = dev_sys_get_info();
    const char *name = sys ? sys->server_remark : "";
    if (io->user->version == MSG_V2) {
        if (msg_v2_reg_result_build(&buf, result, text, io->cmd_port, name) != 0 ||
            (result == MSG_REG_OK && msg_v2_sign_reply(reply, buf.size, io->user->transcript) != 0))
            return -1;
    } else if (msg_reg_result_build(&buf, result, text, io->cmd_port, name) != 0) {
        return -1;
    }
    return io->send(io->ctx, reply, buf.size);
}

bool name_ok(const char *name)
{
    size_t n = strnlen(name, MSG_REG_NAME_SIZE);
    if (n < 1 || n > MSG_REG_NAME_SIZE - 1)
        return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    int group = 0;
    return server_reg_check_dev_name(name, &group) == 0;
}

// An EC public key on the SM2 curve, as the registry will load it.
bool key_ok(const char *key, uint32_t key_len)
{
    if (key_len == 0 || key_len > MSG_REG_DEV_KEY_MAX || strnlen(key, key_len) != key_len)
        return false;
    pkey_ptr k(auth_read_public_key_from_mem(key, static_cast<int>(key_len)));
    if (!k)
        return false;
    pkey_ptr sm2(gen_evp_key_by_eckey(k.get()));
    return sm2 != nullptr;
}

// 1 when an enrolled device holds this fingerprint with another public
// key, 0 otherwise (also when the device files cannot be read: the add
// then reports that).
int enrolled_with_other_key(const char *finger, const char *key, uint32_t key_len)
{
    std::vector<st_srv_client_rec> recs(DEV_SRV_MAX_CLIENTS);
    st_srv_client_list img{};
    img.clients = recs.data();
    int line = 0;
    if (dev_srv_load_client_from_db(&line, &img) != 0)
        return 0;
    for (uint32_t i = 1; i < DEV_SRV_MAX_CLIENTS; ++i) {
        const st_srv_client_rec &r = recs[i];
        if (r.used != DEV_CLIENT_USED || memcmp(r.finger, finger, MSG_FINGER_LEN) != 0)
            continue;
        pkey_ptr stored(auth_read_public_key_from_mem(r.pub_key, static_cast<int>(strnlen(r.pub_key, sizeof(r.pub_key)))));
        pkey_ptr offered(auth_read_public_key_from_mem(key, static_cast<int>(key_len)));
        return stored && offered && EVP_PKEY_eq(stored.get(), offered.get()) == 1 ? 0 : 1;
    }
    return 0;
}

// Refuses an attempt that failed before its code matched: one text for
// every such failure, so a stranger learns nothing of the names,
// fingerprints and codes enrolled, and the source's failures are counted.
int refuse_guess(const st_reg_conn_io *io)
{
    server_guard_reg_failed(peer_addr(io));
    snd_reg_response(io, MSG_REG_REFUSED, k_txt_code);
    return -1;
}

// Does the registrant hold a code? In state normal a device code (ten
// characters, or four of a device created by an earlier build, also as
// the last four of ten); in state auth-pass the controller's code.
bool code_matches(int state, const st_reg_data_view &view)
{
    size_t code_len = strnlen(view.code, sizeof(view.code));
    if (state == SERVER_REG_STATE_NORMAL)
        return (code_len == 4 || code_len == 10) && dev_srv_device_code_ok(view.finger, view.code) == 1;
    char current[8] = "";
    server_register_get_auth_code(current, sizeof(current));
    return code_len == 6 && current[0] != '\0' && strlen(current) == 6 &&
           CRYPTO_memcmp(view.code, current, 6) == 0;
}

// Registration decision on decrypted registration data; sends the reply.
// Until the code has matched, every refusal is the same.
int handle_register_req(const uint8_t *plain, size_t len, const st_reg_conn_io *io)
{
    auto refuse = [&](uint32_t code, const char *text) {
        snd_reg_response(io, code, text);
        return -1;
    };
    int state = server_register_get_state(nullptr, 0);
    if (state == SERVER_REG_STATE_DISABLE)
        return refuse(MSG_REG_REFUSED, k_txt_disabled);
    if (state != SERVER_REG_STATE_NORMAL && state != SERVER_REG_STATE_AUTH_PASS)
        return refuse(MSG_REG_REFUSED, k_txt_state);

    st_reg_data_view view;
    if (msg_reg_data_parse(plain, len, &view) != 0) {
        if (log_now(k_cause_data_len))
            dev_log_err(LOG_CODE_ERROR, "registration data length error: %zu", len);
        return refuse_guess(io);
    }
    if (!msg_reg_data_digest_ok(plain, len) || !code_matches(state, view))
        return refuse_guess(io);

    // The code matched: from here on the registrant may learn why.
    if (!name_ok(view.dev_name))
        return refuse(MSG_REG_BAD_NAME, k_txt_bad_name);
    // Checked here, before anything reaches the device files.
    if (!dev_ini_finger_ok(view.finger, MSG_FINGER_LEN))
        return refuse(MSG_REG_REFUSED, k_txt_bad_finger);
    if (!key_ok(view.pub_key, view.key_len))
        return refuse(MSG_REG_REFUSED, k_txt_bad_key);

    // Taking a new key for a known fingerprint would hand the device to
    // whoever knows its fingerprint and a code.
    if (enrolled_with_other_key(view.finger, view.pub_key, view.key_len))
        return refuse(MSG_REG_REFUSED, k_txt_other_key);

    // In state auth-pass the device code stays empty: a new device draws one.
    const char *dev_code = state == SERVER_REG_STATE_NORMAL ? view.code : nullptr;
    char msg[128] = "";
    st_srv_client_rec rec{};
    if (dev_srv_device_add_new(msg, sizeof(msg), view.finger, static_cast<int>(view.key_len), view.pub_key,
                               view.dev_name, dev_code, &rec) != 0) {
        if (log_now(k_cause_add))
            dev_log_err(LOG_CODE_ERROR, "register device %s error: %s", view.dev_name, _(msg));
        return refuse(MSG_REG_REFUSED, msg[0] ? msg : k_txt_add_fail);
    }
    server_finger_disk_create(view.finger, rec.dev_id);
    server_hash_disk_update_reg_time(view.finger, zut_get_cur_timestamp());
    server_hash_disk_update_proto(view.finger, io->user->version == MSG_V2 ? MSG_V2 : 1);
    if (server_write_finger_info_to_disk() != 0)
        dev_log_err(LOG_CODE_ERROR, "write online record file error");
    dev_log_info(LOG_CODE_INFO, "device registered: id %u, name %s, group %u", rec.dev_id, view.dev_name, rec.group);
    return snd_reg_response(io, MSG_REG_OK, "") == 0 ? 0 : -1;
}

// Version 2's first reply: a fresh challenge and the controller's key.
int snd_reg_auth1_v2(const st_reg_conn_io *io)
{
    st_reg_user_data *u = io->user;
    uint8_t point[MSG_V2_POINT_LEN];
    uint8_t reply[MSG_V2_REG_FIRST_REPLY_LEN];
    st_msg_buf buf = {reply, sizeof(reply)};
    if (gen_rand_info(u->challenge, sizeof(u->challenge)) != 0 || server_v2_identity(point, nullptr) != 0 ||
        msg_v2_reg_first_reply_build(&buf, u->challenge, point) != 0 ||
        msg_v2_transcript(u->transcript, reply, buf.size) != 0)
        return -1;
    return io->send(io->ctx, reply, buf.size);
}

// First reply: a fresh challenge and a fresh key pair for this connection,
// whose private half stays with the connection.
int snd_reg_auth1(const st_reg_conn_io *io)
{
    st_reg_user_data *u = io->user;
    if (u->version == MSG_V2)
        return snd_reg_auth1_v2(io);
    if (gen_rand_info(u->challenge, sizeof(u->challenge)) != 0)
        return -1;
    char pub[MSG_REG_PEM_AREA + 1];
    int pub_len = 0, pri_len = 0;
    if (auth_create_key_pair_pem_in_mem(pub, &pub_len, u->pri_key, &pri_len, sizeof(u->pri_key)) != 0 ||
        pub_len <= 0 || pub_len > MSG_REG_PEM_AREA) {
        if (log_now(k_cause_keypair))
            dev_log_err(LOG_CODE_ERROR, "create register key pair error");
        return -1;
    }
    u->pri_key_len = static_cast<uint32_t>(pri_len);
    uint8_t reply[MSG_REG_FIRST_REPLY_LEN];
    st_msg_buf buf = {reply, sizeof(reply)};
    if (msg_reg_first_reply_build(&buf, u->challenge, pub, static_cast<uint32_t>(pub_len)) != 0)
        return -1;
    return io->send(io->ctx, reply, buf.size);
}

// First exchange: registration state, clock and digest, then the reply.
int rcv_reg_auth1(const uint8_t *msg, size_t len, const st_reg_conn_io *io)
{
    if (len != MSG_REG_FIRST_LEN) {
        if (log_now(k_cause_first_len))
            dev_log_err(LOG_CODE_ERROR, "register auth 1 length error: %zu", len);
        return -1;
    }
    st_reg_user_data *u = io->user;
    u->version = static_cast<uint8_t>(msg_request_version(msg, len));
    if (u->version != MSG_V2 && !server_v2_first_version_ok(nullptr, "registration", peer_addr(io))) {
        snd_reg_response(io, MSG_REG_REFUSED, k_txt_old_version);
        return -1;
    }
    if (u->version == MSG_V2) {
        memset(u->transcript, 0, sizeof(u->transcript));
        if (msg_v2_reg_first_nonce(msg, len, u->na) != 0 || msg_v2_transcript(u->transcript, msg, len) != 0)
            return -1;
    }
    if (server_register_get_state(nullptr, 0) == SERVER_REG_STATE_DISABLE) {
        snd_reg_response(io, MSG_REG_REFUSED, k_txt_disabled);
        return -1;
    }
    st_reg_first_view first;
    int rc = msg_reg_first_request_parse(msg, len, &first);
    if (rc == -1)
        return -1;
    int64_t skew = static_cast<int64_t>(zut_get_cur_timestamp()) - first.time;
    if (skew > SERVER_REG_CLOCK_SKEW || skew < -SERVER_REG_CLOCK_SKEW) {
        if (log_now(k_cause_clock))
            dev_log_err(LOG_CODE_ERROR, "client's clock error");
        snd_reg_response(io, MSG_REG_REFUSED, k_txt_clock);
        return -1;
    }
    if (rc != 0) {
        if (log_now(k_cause_first_md5))
            dev_log_err(LOG_CODE_ERROR, "md5 error in auth 1");
        return -1;
    }
    // A source held back after failed attempts gets the refusal every
    // failed attempt gets, without anything being drawn or looked at.
    if (!server_guard_reg_admit(peer_addr(io))) {
        snd_reg_response(io, MSG_REG_REFUSED, k_txt_code);
        return -1;
    }
    // Drawing the key pair is the costly step a stranger can ask for.
    if (!server_guard_take(SRV_RATE_REG_FIRST, peer_addr(io)))
        return -1;
    // The masked code takes no part in the decision.
    memcpy(io->user->machine_code, first.machine_code, sizeof(io->user->machine_code));
    return snd_reg_auth1(io);
}

// Version 2's second exchange: the transfer secret (encrypted to the
// controller's key), the registration data sealed under a key derived from
// it and the exchange's nonces.
int rcv_reg_des_data_v2(const uint8_t *msg, size_t len, const st_reg_conn_io *io)
{
    st_reg_user_data *u = io->user;
    st_v2_reg_second_view req{};
    uint8_t secret[64];
    int secret_len = sizeof(secret);
    uint8_t kfp[MSG_V2_KFP_LEN];
    uint8_t key[MSG_V2_KEY_LEN];
    std::vector<uint8_t> plain;
    bool ok = msg_request_version(msg, len) == MSG_V2 && msg_v2_reg_second_parse(msg, len, &req) == 0 &&
              req.data_ct_len - MSG_V2_TAG_LEN <= MSG_REG_PLAIN_MAX &&
              msg_v2_transcript(u->transcript, msg, len) == 0 &&
              gen_decrypt_info_by_pri_key(req.key_ct, req.key_ct_len, secret, &secret_len) == 0 &&
              secret_len == MSG_V2_SECRET_LEN && server_v2_identity(nullptr, kfp) == 0 &&
              msg_v2_derive_key(secret, MSG_V2_SECRET_LEN, u->na, u->challenge, MSG_V2_KEY_REG, MSG_TOPIC_REGISTER,
                                kfp, key) == 0;
    if (ok) {
        plain.resize(req.data_ct_len - MSG_V2_TAG_LEN);
        ok = msg_v2_reg_second_open(msg, &req, key, plain.data()) == 0;
    }
    OPENSSL_cleanse(secret, sizeof(secret));
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok)
        return refuse_guess(io);
    int rc = handle_register_req(plain.data(), plain.size(), io);
    OPENSSL_cleanse(plain.data(), plain.size());
    return rc;
}

// Second exchange: proof, transfer key, registration data.
int rcv_reg_des_data(const uint8_t *msg, size_t len, const st_reg_conn_io *io)
{
    if (io->user->version == MSG_V2)
        return rcv_reg_des_data_v2(msg, len, io);
    uint32_t addr = 0;
    uint16_t port = 0;
    if (!io->peer || io->peer(io->ctx, &addr, &port) != 0)
        dev_log_err(LOG_CODE_ERROR, "get peer's ip error");

    st_reg_user_data *u = io->user;
    st_reg_second_view req;
    uint8_t proof[16];
    uint8_t key[64];
    int key_len = sizeof(key);
    std::vector<uint8_t> plain(MSG_REG_PLAIN_MAX);
    int plain_len = static_cast<int>(plain.size());
    char machine[MSG_REG_MACHINE_LEN + 1] = "";
    memcpy(machine, u->machine_code, MSG_REG_MACHINE_LEN);
    bool ok = msg_reg_second_request_parse(msg, len, &req) == 0 && msg_reg_proof(machine, u->challenge, proof) == 0 &&
              CRYPTO_memcmp(proof, req.proof, sizeof(proof)) == 0 && u->pri_key_len > 0 &&
              u->pri_key_len <= sizeof(u->pri_key) && req.key_ct_len > 0 &&
              auth_decrypt_info_by_pri_key(u->pri_key, static_cast<int>(u->pri_key_len), nullptr, req.key_ct,
                                           req.key_ct_len, key, &key_len) == 0 &&
              key_len >= 16 && key_len < static_cast<int>(sizeof(key)) && req.data_len > 0 &&
              req.data_len <= MSG_REG_CIPHER_MAX &&
              gen_aes_decrypt(req.data_ct, static_cast<int>(req.data_len), key, plain.data(), &plain_len) == 0;
    OPENSSL_cleanse(key, sizeof(key));
    // The ephemeral key has done its work.
    OPENSSL_cleanse(u->pri_key, sizeof(u->pri_key));
    u->pri_key_len = 0;
    if (!ok)
        return refuse_guess(io);
    return handle_register_req(plain.data(), static_cast<size_t>(plain_len), io);
}

// A connection of the registration service as the handler sees it.
struct svc_conn {
    st_tcp_svc *svc;
    uv_tcp_t *handle;
};

int svc_send(void *ctx, const uint8_t *data, size_t len)
{
    auto *c = static_cast<svc_conn *>(ctx);
    st_msg_buf *buf = tcp_server_get_snd_buf(c->svc);
    if (!buf || !buf->msg || len > MSG_MAX_LEN)
        return -1;
    memcpy(buf->msg, data, len);
    buf->size = static_cast<uint32_t>(len);
    return tcp_server_snd(c->svc, c->handle);
}

void svc_close(void *ctx)
{
    auto *c = static_cast<svc_conn *>(ctx);
    tcp_server_close_client(c->svc, c->handle);
}

int svc_get_fsm(void *ctx)
{
    auto *c = static_cast<svc_conn *>(ctx);
    return tcp_server_get_cli_fsm(c->svc, c->handle);
}

void svc_set_fsm(void *ctx, int value)
{
    auto *c = static_cast<svc_conn *>(ctx);
    tcp_server_set_cli_fsm(c->svc, c->handle, value);
}

int svc_peer(void *ctx, uint32_t *addr, uint16_t *port)
{
    auto *c = static_cast<svc_conn *>(ctx);
    if (tcp_server_get_source(c->svc, c->handle, addr) != 0)
        return -1;
    return tcp_server_get_remote_ip(c->svc, c->handle, nullptr, port);
}

void svc_close_after(void *ctx, unsigned seconds)
{
    auto *c = static_cast<svc_conn *>(ctx);
    tcp_server_close_after(c->svc, c->handle, seconds);
}

// The ephemeral private key never outlives its connection in memory.
void wipe_user_data(void *data)
{
    OPENSSL_cleanse(data, sizeof(st_reg_user_data));
}

std::mutex s_svc_mutex;
st_tcp_svc *s_p_register_svc;

} // namespace

extern "C" {

int server_topic_register(st_tcp_svc *svc, uv_tcp_t *handle, const uint8_t *msg, uint32_t len)
{
    if (!svc || !handle)
        return -1;
    svc_conn conn = {svc, handle};
    st_reg_conn_io io{};
    io.ctx = &conn;
    io.user = static_cast<st_reg_user_data *>(tcp_server_get_user_data(svc, handle));
    io.send = svc_send;
    io.close = svc_close;
    io.get_fsm = svc_get_fsm;
    io.set_fsm = svc_set_fsm;
    io.peer = svc_peer;
    io.close_after = svc_close_after;
    io.cmd_port = tcp_server_get_control_port(svc);
    return server_register_handle_msg(msg, len, &io);
}

void server_register_svc_cfg(st_tcp_svc_cfg *cfg)
{
    if (!cfg)
        return;
    memset(cfg, 0, sizeof(*cfg));
    cfg->type = TASK_TYPE_REGISTER;
    cfg->topic = MSG_TOPIC_REGISTER;
    cfg->handler = server_topic_register;
    cfg->user_data_size = sizeof(st_reg_user_data);
    cfg->user_data_free = wipe_user_data;
    cfg->max_msg = MSG_REG_MAX_LEN;
}

int server_register_start(task_cfg_t *task)
{
    if (!task)
        return -1;
    std::lock_guard<std::mutex> g(s_svc_mutex);
    if (s_p_register_svc)
        return -1;
    st_tcp_svc_cfg cfg;
    server_register_svc_cfg(&cfg);
    return tcp_svc_launch(&cfg, task, &s_p_register_svc);
}

void server_register_stop(void)
{
    st_tcp_svc *svc;
    {
        std::lock_guard<std::mutex> g(s_svc_mutex);
        svc = s_p_register_svc;
        s_p_register_svc = nullptr;
    }
    tcp_svc_shutdown(svc);
}

uint16_t server_register_get_bind_port(void)
{
    std::lock_guard<std::mutex> g(s_svc_mutex);
    return s_p_register_svc ? tcp_svc_get_bind_port(s_p_register_svc) : 0;
}

void server_register_set_wait_ms(unsigned ms)
{
    s_wait_ms.store(ms);
}

int server_register_handle_msg(const uint8_t *msg, size_t len, const st_reg_conn_io *io)
{
    if (!msg || !io || !io->user || !io->send || !io->close || !io->get_fsm || !io->set_fsm)
        return -1;
    msg_header hdr;
    if (msg_header_parse(msg, len, &hdr) != 0) {
        dev_log_err(LOG_CODE_ERROR, "server_topic_online收到的报文长度不正确");
        return -1;
    }
    if (hdr.topic != MSG_TOPIC_REGISTER) {
        dev_log_err(LOG_CODE_ERROR, "server_topic_register入口消息不正确");
        return -1;
    }
    switch (hdr.sub_code) {
    case MSG_SUB_REG_FIRST:
        if (io->get_fsm(io->ctx) != 0)
            return -1;
        if (rcv_reg_auth1(msg, len, io) != 0) {
            io->close(io->ctx);
            return -1;
        }
        io->set_fsm(io->ctx, 1);
        return 0;
    case MSG_SUB_REG_DATA: {
        if (io->get_fsm(io->ctx) != 1)
            return -1;
        // Each one decrypts and checks a code: a source held back after
        // failed attempts is refused unchecked (it may have opened this
        // connection before), and the rest are bounded per address.
        io->set_fsm(io->ctx, 2);
        int rc;
        if (!server_guard_reg_admit(peer_addr(io))) {
            snd_reg_response(io, MSG_REG_REFUSED, k_txt_code);
            rc = -1;
        } else if (!server_guard_take(SRV_RATE_REG_DATA, peer_addr(io))) {
            io->close(io->ctx);
            return -1;
        } else {
            rc = rcv_reg_des_data(msg, len, io);
        }
        // The connection stays a moment after the reply, as agents expect,
        // but the service goes on serving meanwhile.
        unsigned ms = s_wait_ms.load();
        if (ms && io->close_after) {
            io->close_after(io->ctx, (ms + 999) / 1000);
            return 0;
        }
        io->close(io->ctx);
        return rc;
    }
    default:
        dev_log_info(LOG_CODE_INFO, "rcv unknown msg");
        io->close(io->ctx);
        return 0;
    }
}

} // extern "C"
