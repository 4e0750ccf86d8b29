// A run whose output was lost must not report success. The first failed
// write to std::cout is recorded with its errno at the moment it fails: each
// program calls watch_stdout before it writes, which puts a buffer in front
// of std::cout's own that notes every failure as it returns (errno is
// another call's by the time main looks). Each program ends through
// finish_stdout, which flushes std::cout and turns any lost output into one
// line on standard error and status 1. A write to a closed pipe still ends
// the program with SIGPIPE, as it always has.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <streambuf>

inline std::atomic<int> first_stdout_error{0};

inline void note_stdout_error(int error)
{
    int none = 0;
    first_stdout_error.compare_exchange_strong(none, error != 0 ? error : EIO);
}

// Passes everything to `inner` and notes the errno of each write or flush
// that fails there. It holds no buffer and no state of its own, so threads
// may write through it as they may through `inner`.
class error_noting_buffer : public std::streambuf {
public:
    explicit error_noting_buffer(std::streambuf* inner) : inner_(inner) {}

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
        const int_type put = inner_->sputc(traits_type::to_char_type(c));
        if (traits_type::eq_int_type(put, traits_type::eof())) note_stdout_error(errno);
        return put;
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        const std::streamsize put = inner_->sputn(text, count);
        if (put != count) note_stdout_error(errno);
        return put;
    }

    int sync() override
    {
        const int synced = inner_->pubsync();
        if (synced == -1) note_stdout_error(errno);
        return synced;
    }

private:
    std::streambuf* inner_;
};

// Puts an error_noting_buffer in front of std::cout's buffer, once. It lives
// in static storage, so that making it allocates nothing that could fail,
// and it is never destroyed: std::cout is flushed through it when the
// program exits, after the destructors of static objects have run.
inline void watch_stdout()
{
    alignas(error_noting_buffer) static unsigned char storage[sizeof(error_noting_buffer)];
    static const bool watched = [] {
        std::cout.rdbuf(::new (static_cast<void*>(storage)) error_noting_buffer(std::cout.rdbuf()));
        return true;
    }();
    (void)watched;
}

// Returns `status`, or 1 after the failure line when output was lost.
inline int finish_stdout(int status)
{
    std::cout.flush();
    // Without the watch, errno is that of main's own last failed write.
    if (!std::cout || std::ferror(stdout)) note_stdout_error(errno);
    const int error = first_stdout_error.load();
    if (error == 0) return status;
    std::cerr << "Failed to write standard output: " << std::strerror(error) << "\n";
    return 1;
}
