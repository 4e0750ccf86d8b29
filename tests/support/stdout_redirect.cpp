/*
 * Points descriptor 1 at a temporary file or /dev/null and later puts the saved duplicate back.
 * Both stream buffers are flushed before each switch, so that buffered text lands on the side it
 * was written for.
 */
#include "stdout_redirect.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

void flush_both()
{
    std::cout.flush();
    std::fflush(stdout);
}

}  // namespace

stdout_capture::stdout_capture()
{
    flush_both();
    char path[] = "/tmp/scheduler_stdout_XXXXXX";
    fd_ = mkstemp(path);
    path_ = path;
    saved_ = dup(1);
    dup2(fd_, 1);
}

stdout_capture::~stdout_capture()
{
    restore();
    std::remove(path_.c_str());
}

std::string stdout_capture::finish()
{
    restore();
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void stdout_capture::restore()
{
    // A saved_ of -1 means already restored, so the destructor after finish() does not close the
    // descriptors twice.
    if (saved_ < 0) return;
    flush_both();
    dup2(saved_, 1);
    close(saved_);
    close(fd_);
    saved_ = -1;
}

stdout_to_dev_null::stdout_to_dev_null()
{
    flush_both();
    saved_ = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    close(null_fd);
}

stdout_to_dev_null::~stdout_to_dev_null()
{
    flush_both();
    dup2(saved_, 1);
    close(saved_);
}
