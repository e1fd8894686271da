// Registration codes: the controller's code of six characters and the
// device codes (ten characters; four for devices created by earlier
// builds), all from digits and ASCII letters.
#ifndef VR_SERVER_CODE_H
#define VR_SERVER_CODE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SERVER_CODE_LEN 6
#define SERVER_DEV_CODE_LEN 10    // a device code drawn now
#define SERVER_DEV_CODE_OLD_LEN 4 // a device code of an earlier build

// 0 when the text is exactly six digits or ASCII letters, else -1.
int server_check_auth_code(const char *code);

// A fresh code in a per-thread buffer overwritten by the next call, or
// null when random bytes cannot be drawn.
const char *server_gen_6bytes_code(void);

// A fresh device code of SERVER_DEV_CODE_LEN characters into out (at
// least SERVER_DEV_CODE_LEN + 1 bytes). 0 or -1.
int server_gen_dev_code(char *out, size_t capacity);

// 1 when the code text a registrant sent claims the stored device code:
// a ten-character stored code takes exactly itself; a four-character one
// itself or a ten-character text that ends in it (the first six are not
// looked at, as earlier builds did); any other stored length itself. The
// comparison takes the same time wherever the texts differ. Else 0.
int server_dev_code_matches(const char *stored, const char *given);

#ifdef __cplusplus
}
#endif

#endif
