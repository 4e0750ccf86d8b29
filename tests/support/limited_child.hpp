// A forked child with a bounded address space, for runs of the thread probe
// that must end at a known count: every thread reserves its stack from that
// space, so the room left decides how many threads fit.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <type_traits>

// Bytes the calling process maps now.
std::size_t mapped_bytes();

// In the child: allows `room` bytes beyond what is mapped now, with a single
// malloc arena, so that threads draw no arenas of their own from the limit.
// Ends the child with status 1 when the limit cannot be set (room beyond a
// finite hard limit).
void limit_address_space(std::size_t room);

// Runs body() in a forked child limited as above, with its standard error on
// `stderr_fd`. True, with the child's result, when the child delivered it and
// exited with status 0.
template <class Result, class Body>
bool run_in_limited_child(std::size_t room, int stderr_fd, Body body, Result& result)
{
    static_assert(std::is_trivially_copyable_v<Result>, "the result crosses a pipe as bytes");
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(stderr_fd, 2);
        limit_address_space(room);
        const Result value = body();
        const ssize_t written = write(fds[1], &value, sizeof value);
        _exit(written == static_cast<ssize_t>(sizeof value) ? 0 : 1);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return false;
    }
    const ssize_t got = read(fds[0], &result, sizeof result);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got == static_cast<ssize_t>(sizeof result) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
