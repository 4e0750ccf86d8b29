#include "limited_child.hpp"

#include <malloc.h>
#include <sys/resource.h>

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
    const rlimit limit{mapped_bytes() + room, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
}
