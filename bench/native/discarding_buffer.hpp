// A stream buffer that takes every byte and keeps none: a worker's progress
// line through it costs its making only, with no write and no lock.
#pragma once

#include <ios>
#include <streambuf>

struct discarding_buffer : std::streambuf {
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
    int overflow(int c) override { return traits_type::not_eof(c); }
    int sync() override { return 0; }
};
