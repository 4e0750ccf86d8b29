#include "limited_child.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

std::size_t mapped_bytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void limit_address_space(std::size_t room)
{
    mallopt(M_ARENA_MAX, 1);
    // Only the soft limit moves: raising a finite hard limit is refused, and
    // a child left under the old limit would probe a different count.
    rlimit limit{};
    bool limited = getrlimit(RLIMIT_AS, &limit) == 0;
    if (limited) {
        limit.rlim_cur = mapped_bytes() + room;
        limited = setrlimit(RLIMIT_AS, &limit) == 0;
    }
    if (!limited) {
        const char message[] = "limited child: cannot set the address-space limit\n";
        [[maybe_unused]] const ssize_t written = write(2, message, sizeof message - 1);
        _exit(1);
    }
}
