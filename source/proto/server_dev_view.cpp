/*
 * Converts between the management view record, its summary and a device code of up to ten
 * characters split across uid and uid_more, and reads single records out of a reply body by index.
 * The readers copy the record and force name and uid to end inside their fields.
 */
#include "server_dev_view.h"

#include "zut.h"

#include <algorithm>
#include <cstring>

extern "C" {

void server_dev_copy_text(char *field, size_t size, const char *text, size_t text_max)
{
    zut_copy_field(field, size, text, text_max);
}

void server_dev_view_set_code(st_srv_dev_view_rec *view, const char *code, size_t code_max)
{
    if (!view)
        return;
    // Both code fields are cleared first, so a shorter code leaves nothing of an earlier one, and
    // a null code leaves them empty.
    memset(view->uid, 0, sizeof(view->uid));
    memset(view->uid_more, 0, sizeof(view->uid_more));
    if (!code)
        return;
    // uid takes up to seven characters and keeps a terminator; the rest goes into uid_more without
    // one. A ten-character code puts 7 and 3; a five-character code stays wholly in uid.
    size_t n = strnlen(code, std::min<size_t>(code_max, SERVER_DEV_VIEW_CODE_MAX));
    size_t head = std::min(n, sizeof(view->uid) - 1);
    memcpy(view->uid, code, head);
    memcpy(view->uid_more, code + head, n - head);
}

void server_dev_view_code(const st_srv_dev_view_rec *view, char *out, size_t out_size)
{
    if (!out || out_size == 0)
        return;
    out[0] = '\0';
    // An out smaller than 11 bytes gets an empty string.
    if (!view || out_size < SERVER_DEV_VIEW_CODE_MAX + 1)
        return;
    size_t head = strnlen(view->uid, sizeof(view->uid) - 1);
    memcpy(out, view->uid, head);
    // uid_more is read only when uid is full.
    size_t more = head == sizeof(view->uid) - 1 ? strnlen(view->uid_more, sizeof(view->uid_more)) : 0;
    memcpy(out + head, view->uid_more, more);
    out[head + more] = '\0';
}

void server_dev_summary_build(const st_srv_dev_view_rec *view, st_srv_dev_summary *out)
{
    if (!view || !out)
        return;
    memset(out, 0, sizeof(*out));
    server_dev_copy_text(out->name, sizeof(out->name), view->name, sizeof(view->name));
    // The summary takes only the first seven code characters.
    server_dev_copy_text(out->uid, sizeof(out->uid), view->uid, sizeof(view->uid));
    out->dev_id = view->dev_id;
    out->group = view->group;
    out->state = view->state;
}

int server_dev_view_parse(const void *buf, size_t len, size_t index, st_srv_dev_view_rec *out)
{
    // The record count is len divided by 104: a 250-byte body holds two records, so index 2 is
    // rejected.
    if (!buf || !out || index >= len / sizeof(st_srv_dev_view_rec))
        return -1;
    memcpy(out, static_cast<const char *>(buf) + index * sizeof(st_srv_dev_view_rec), sizeof(*out));
    out->name[sizeof(out->name) - 1] = '\0';
    out->uid[sizeof(out->uid) - 1] = '\0';
    return 0;
}

int server_dev_summary_parse(const void *buf, size_t len, size_t index, st_srv_dev_summary *out)
{
    if (!buf || !out || index >= len / sizeof(st_srv_dev_summary))
        return -1;
    memcpy(out, static_cast<const char *>(buf) + index * sizeof(st_srv_dev_summary), sizeof(*out));
    out->name[sizeof(out->name) - 1] = '\0';
    out->uid[sizeof(out->uid) - 1] = '\0';
    return 0;
}

} // extern "C"
