// Runs console code in-process with standard output and standard error
// sent to files, and hands back what was written.
#ifndef VR_TEST_CMD_CAPTURE_H
#define VR_TEST_CMD_CAPTURE_H

#include "file_io.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

// Holds the outcome of capture: fn's return code in rc, and the text written to descriptors 1 and
// 2 while fn ran, read back from temporary files that are deleted afterward.
struct Captured {
    int rc = 0;
    std::string out;
    std::string err;
};

inline Captured capture(const std::function<int()> &fn)
{
    char out_tmpl[] = "/tmp/vr_cmd_out_XXXXXX";
    char err_tmpl[] = "/tmp/vr_cmd_err_XXXXXX";
    int ofd = mkstemp(out_tmpl);
    int efd = mkstemp(err_tmpl);
    // Flushing before redirecting keeps text already buffered out of the capture.
    fflush(stdout);
    fflush(stderr);
    int saved_out = dup(1), saved_err = dup(2);
    dup2(ofd, 1);
    dup2(efd, 2);
    Captured c;
    c.rc = fn();
    // Flushing again before restoring makes fn's buffered output land in the files, not on the
    // real console.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(ofd);
    close(efd);
    c.out = vrtest::read_file(out_tmpl);
    c.err = vrtest::read_file(err_tmpl);
    unlink(out_tmpl);
    unlink(err_tmpl);
    return c;
}

#endif
