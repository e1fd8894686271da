// Registration codes: six characters from digits and ASCII letters.
#ifndef VR_SERVER_CODE_H
#define VR_SERVER_CODE_H

#ifdef __cplusplus
extern "C" {
#endif

#define SERVER_CODE_LEN 6

// 0 when the text is exactly six digits or ASCII letters, else -1.
int server_check_auth_code(const char *code);

// A fresh code in a per-thread buffer overwritten by the next call, or
// null when random bytes cannot be drawn.
const char *server_gen_6bytes_code(void);

#ifdef __cplusplus
}
#endif

#endif
