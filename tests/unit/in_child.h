// Runs a piece of a test in a forked child, for state that is process-wide.
#ifndef VR_TEST_IN_CHILD_H
#define VR_TEST_IN_CHILD_H

#include <sys/wait.h>
#include <unistd.h>

namespace vrtest {

// Runs fn in a child and returns its exit status (-1 when it did not exit).
template <typename Fn> int in_child(Fn fn)
{
    pid_t p = fork();
    if (p == 0)
        _exit(fn());
    int status = 0;
    if (p < 0 || waitpid(p, &status, 0) != p || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace vrtest

#endif
