// Standard output redirected for the life of an object, for tests and
// microbenchmarks that run workers writing to std::cout. Both move file
// descriptor 1 itself: std::cout stays synced with stdio, so concurrent
// whole-line writes stay whole, as in the programs.
#pragma once

#include <string>

// Collects what is written to standard output into a temporary file.
class stdout_capture {
public:
    stdout_capture();
    ~stdout_capture();
    stdout_capture(const stdout_capture&) = delete;
    stdout_capture& operator=(const stdout_capture&) = delete;

    // Restores standard output and returns what was written meanwhile.
    std::string finish();

private:
    void restore();

    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

// Sends standard output to /dev/null.
class stdout_to_dev_null {
public:
    stdout_to_dev_null();
    ~stdout_to_dev_null();
    stdout_to_dev_null(const stdout_to_dev_null&) = delete;
    stdout_to_dev_null& operator=(const stdout_to_dev_null&) = delete;

private:
    int saved_;
};
