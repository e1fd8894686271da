/*
 * Shared steps that the online and data client modules call from their framework handlers. Each
 * sending step builds a message into the connection's send buffer and writes it through to_uv_snd.
 * On failure a step either returns -1 or ends the connection with a result code. cli_exch_run_task
 * wraps to_server for a module task: it stores the connection's final code in the task argument
 * and only then raises the progress done flag.
 */
#include "dev_cli_exch.h"

#include "dev_cli_online.h"
#include "dev_log.h"
#include "dev_sys.h"
#include "msg_online.h"
#include "zut.h"

#include <cstdio>
#include <cstring>

extern "C" {

// The code is recorded before the close starts. With force 0, a code already on the connection is
// kept: for example, a forced CLI_TCP_ERR_UNKNOWN_DEV survives a later unforced
// CLI_TCP_ERR_REJECTED.
void cli_exch_end(st_cli_tcp *conn, int code, int force)
{
    cli_tcp_set_error(conn, code, force);
    close_socket(conn);
}

int cli_exch_send(st_cli_tcp *conn, uint16_t topic, uint16_t sub)
{
    if (to_uv_snd(conn) != 0) {
        dev_log_err(LOG_CODE_ERROR, "发送报文错误:%d-%d", topic, sub);
        return -1;
    }
    return 0;
}

int cli_exch_reply_sub(st_cli_tcp *conn, const uint8_t *msg, size_t len, uint16_t topic, uint16_t *sub)
{
    // The view only points at the received bytes; the const_cast is needed because st_msg_buf
    // holds a non-const pointer.
    st_msg_buf rcv = {const_cast<uint8_t *>(msg), static_cast<uint32_t>(len)};
    if (msg_check_reply_header(&rcv, topic) != 0) {
        cli_exch_end(conn, CLI_TCP_ERR_MALFORMED, 1);
        return -1;
    }
    msg_reply_header hdr;
    *sub = msg_reply_header_parse(msg, len, &hdr) == 0 ? hdr.sub_code : 0;
    return 0;
}

uint32_t cli_exch_task_addr(const st_task_arg *arg)
{
    char addr[sizeof(arg->addr)];
    // Copying through snprintf gives a terminated text even when arg->addr fills its whole array.
    snprintf(addr, sizeof(addr), "%s", arg->addr);
    uint32_t out = 0;
    // An IPv6 text fails the IPv4 conversion and becomes 0, which callers read as "no IPv4 address
    // of the center".
    return zut_ip_str_to_addr(addr, &out) == 0 ? out : 0;
}

int cli_exch_snd_challenge_req(st_cli_tcp *conn, uint16_t topic)
{
    st_dev_sys_info *sys = dev_sys_get_info();
    st_msg_buf *buf = cli_tcp_snd_buf(conn);
    // The request is only built when the buffer can hold MSG_CHAL_REQ_LEN bytes.
    if (!sys || !buf || !buf->msg || buf->size < MSG_CHAL_REQ_LEN)
        return -1;
    if (msg_chal_request_build(buf, topic, sys->finger) != 0)
        return -1;
    return cli_exch_send(conn, topic, MSG_SUB_CHALLENGE);
}

int cli_exch_first_challenge(st_cli_tcp *conn, uint16_t topic, int may_send)
{
    // The buffer is cleared even when nothing is sent, so no earlier bytes remain in it.
    init_snd_buf(conn);
    if (may_send) {
        if (cli_exch_snd_challenge_req(conn, topic) == 0)
            return 0;
        dev_log_err(LOG_CODE_ERROR, "构造上线验证报文错误");
    }
    // Unforced, so a code already set on the connection wins over CLI_TCP_ERR_FIRST_MSG.
    cli_exch_end(conn, CLI_TCP_ERR_FIRST_MSG, 0);
    return -1;
}

int cli_exch_answer_challenge(st_cli_tcp *conn, uint16_t topic, const uint8_t *msg, size_t len,
                              uint8_t challenge[MSG_NONCE_LEN], char *version, size_t version_size)
{
    st_cli_online_challenge ch;
    if (cli_online_parse_challenge(msg, len, &ch) != 0)
        return -1;
    memcpy(challenge, ch.challenge, MSG_NONCE_LEN);
    if (ch.has_version)
        snprintf(version, version_size, "%s", ch.version);
    init_snd_buf(conn);
    if (msg_get_auth_request_v2(cli_tcp_snd_buf(conn), topic, MSG_SUB_AUTH, 0, challenge) != 0) {
        dev_log_err(LOG_CODE_ERROR, "构造验证报文错误");
        return -1;
    }
    return cli_exch_send(conn, topic, MSG_SUB_AUTH);
}

int cli_exch_auth_result(st_cli_tcp *conn, int32_t result)
{
    // Only results 5 and 6 set a code here, and they set it with force. Any other refusal only
    // logs; the caller then ends the connection unforced.
    if (result == 5) {
        dev_log_err(LOG_CODE_ERROR, "服务器上没有这个终端的记录");
        cli_tcp_set_error(conn, CLI_TCP_ERR_UNKNOWN_DEV, 1);
        return -1;
    }
    if (result == 6) {
        dev_log_err(LOG_CODE_ERROR, "服务器暂停了这个终端的访问");
        cli_tcp_set_error(conn, CLI_TCP_ERR_REFUSED_DEV, 1);
        return -1;
    }
    if (result != 1) {
        dev_log_err(LOG_CODE_ERROR, "验证结果不正确");
        return -1;
    }
    return 0;
}

void *cli_exch_run_task(st_cli_tcp *conn, st_task_arg *arg, cli_module_init_t init)
{
    if (!arg)
        return nullptr;
    arg->module_init = init;
    // to_server blocks until the connection's loop has closed all its handles. The result is
    // stored before the sequentially consistent done store, so a reader that sees done also sees
    // the result.
    arg->result = to_server(conn, arg);
    if (arg->progress)
        __atomic_store_n(&arg->progress->done, 1, __ATOMIC_SEQ_CST);
    // When no progress is attached, the task returns null.
    return arg->progress;
}

} // extern "C"
