#include "server_dev_view.h"

#include "zut.h"

#include <cstring>

extern "C" {

void server_dev_copy_text(char *field, size_t size, const char *text, size_t text_max)
{
    zut_copy_field(field, size, text, text_max);
}

void server_dev_summary_build(const st_srv_dev_view_rec *view, st_srv_dev_summary *out)
{
    if (!view || !out)
        return;
    memset(out, 0, sizeof(*out));
    server_dev_copy_text(out->name, sizeof(out->name), view->name, sizeof(view->name));
    server_dev_copy_text(out->uid, sizeof(out->uid), view->uid, sizeof(view->uid));
    out->dev_id = view->dev_id;
    out->group = view->group;
    out->state = view->state;
}

int server_dev_view_parse(const void *buf, size_t len, size_t index, st_srv_dev_view_rec *out)
{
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
