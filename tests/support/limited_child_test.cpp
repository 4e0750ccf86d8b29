#include "limited_child.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

namespace {

struct limits_seen {
    bool delivered;
    rlim_t soft, hard;
};

// In a forked helper whose hard address-space limit is already finite, as
// under `ulimit -v` or `prlimit --as`: what a limited child then runs under.
limits_seen limited_under_hard_limit(std::size_t hard_room, std::size_t child_room)
{
    int fds[2];
    if (pipe(fds) != 0) return {false, 0, 0};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const rlim_t hard = mapped_bytes() + hard_room;
        const rlimit outer{hard, hard};
        if (setrlimit(RLIMIT_AS, &outer) != 0) _exit(2);
        const int quiet = open("/dev/null", O_WRONLY);
        limits_seen seen{false, 0, 0};
        rlimit inner{};
        seen.delivered = run_in_limited_child(child_room, quiet, [] {
            rlimit now{};
            getrlimit(RLIMIT_AS, &now);
            return now;
        }, inner);
        seen.soft = inner.rlim_cur;
        seen.hard = inner.rlim_max;
        const ssize_t written = write(fds[1], &seen, sizeof seen);
        _exit(written == static_cast<ssize_t>(sizeof seen) ? 0 : 1);
    }
    close(fds[1]);
    limits_seen seen{false, 0, 0};
    const ssize_t got = read(fds[0], &seen, sizeof seen);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(got, static_cast<ssize_t>(sizeof seen));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return seen;
}

}  // namespace

TEST(LimitedChild, GetsItsRoomUnderAFiniteHardLimit)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer runtimes map more address space than the limits here leave";
#endif
    const std::size_t hard_room = std::size_t{16} << 30;
    const std::size_t child_room = std::size_t{64} << 20;
    const limits_seen seen = limited_under_hard_limit(hard_room, child_room);
    ASSERT_TRUE(seen.delivered);
    // The soft limit is the room asked for, far below the hard one, which stays.
    EXPECT_LT(seen.soft, seen.hard - (hard_room - 2 * child_room));
    EXPECT_GE(seen.soft, child_room);
}

TEST(LimitedChild, FailsWhenTheRoomExceedsTheHardLimit)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer runtimes map more address space than the limits here leave";
#endif
    // The body must not run under a limit other than the one asked for.
    const limits_seen seen = limited_under_hard_limit(std::size_t{64} << 20, std::size_t{1} << 30);
    EXPECT_FALSE(seen.delivered);
}
