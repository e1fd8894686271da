// The one way the system reads its INI files (libinih): stop at the first
// failing line and read long lines whole. The reader also says where each
// handler call comes from, which libinih itself does not.
#ifndef VR_DEV_INI_PARSE_H
#define VR_DEV_INI_PARSE_H

#include <ini.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Longest line any writer of the system produces, with room to spare. A
// longer line is read as lines of at most DEV_INI_MAX_LINE - 1 bytes.
#define DEV_INI_MAX_LINE (256 * 1024)

// Where the reader stands when it calls a handler.
typedef struct dev_ini_pos {
    int line;       // line of the call (1 = first line)
    int head_line;  // line of the current section's header, 0 before any
    int section_no; // headers read so far: a repeated header of the same
                    // name counts again, so adjacent twins can be told apart
    int cont;       // 1 when the call continues the previous key's value
} dev_ini_pos;

// Told of every section header line as the reader reaches it, with the
// whole name between the brackets (libinih cuts it to 49 bytes); 0 stops
// the parse with an error at that line.
typedef int (*dev_ini_section_fn)(void *user, const char *name, int line);

// ini_parse with the system's settings; same results (0, line of the first
// error, -1 open failure, -2 memory). A NUL byte is an error of its line.
// pos (optional) is kept up to date for the handler.
int dev_ini_parse(const char *path, ini_handler handler, void *user);
int dev_ini_parse_string(const char *text, ini_handler handler, void *user);
int dev_ini_parse_pos(const char *path, ini_handler handler, void *user, dev_ini_pos *pos);
// text of len bytes, need not be terminated. With on_section, the headers
// after a failing line are still walked (and may fail in their turn), so
// a bad header anywhere in the text is found; the result is then the
// first failing header's line, else the failing line.
int dev_ini_parse_text_pos(const char *text, size_t len, ini_handler handler, void *user, dev_ini_pos *pos,
                           dev_ini_section_fn on_section);

#ifdef __cplusplus
}
#endif

#endif
