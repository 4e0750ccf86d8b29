// A run whose output was lost must not report success. Progress lines record
// the first failed write here (the worker's errno is gone once main looks);
// each program ends through finish_stdout, which flushes std::cout and turns
// any lost output into one line on standard error and status 1. A write to a
// closed pipe still ends the program with SIGPIPE, as it always has.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

inline std::atomic<int> first_stdout_error{0};

inline void note_stdout_error(int error)
{
    int none = 0;
    first_stdout_error.compare_exchange_strong(none, error != 0 ? error : EIO);
}

// Returns `status`, or 1 after the failure line when output was lost.
inline int finish_stdout(int status)
{
    std::cout.flush();
    // errno is that of main's own failed write, if one failed.
    if (!std::cout || std::ferror(stdout)) note_stdout_error(errno);
    const int error = first_stdout_error.load();
    if (error == 0) return status;
    std::cerr << "Failed to write standard output: " << std::strerror(error) << "\n";
    return 1;
}
