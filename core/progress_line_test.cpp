/*
 * Builds each progress line twice, once with write_progress_line and once by plain insertion ended
 * with std::endl, and compares the bytes. A second test puts a buffer that refuses every write
 * behind error_noting_buffer and reads the errno kept in first_stdout_error, a global that is set
 * back to 0 around each attempt.
 */
#include "progress_line.hpp"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "stdout_check.hpp"

namespace {

template <class... Pieces>
std::string streamed(const Pieces&... pieces)
{
    std::ostringstream out;
    (out << ... << pieces) << std::endl;
    return out.str();
}

template <class... Pieces>
std::string written(const Pieces&... pieces)
{
    std::ostringstream out;
    write_progress_line(out, pieces...);
    return out.str();
}

}  // namespace

TEST(ProgressLine, MatchesStreamInsertionByteForByte)
{
    // Six significant digits decide these forms: 123456789.0 becomes 1.23457e+08 and 16.000001
    // becomes 16.
    const double doubles[] = {0.0, -0.0, 1.0, 12.5, 0.7, 1.0 / 3.0, 123456789.0, 1e-7, 16.000001,
                              std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    for (double d : doubles) EXPECT_EQ(written("r=", d), streamed("r=", d)) << d;

    EXPECT_EQ(written("Thread ", 3, " START slice ", 499), "Thread 3 START slice 499\n");
    const std::size_t big = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(written("[", big, ", ", -7, "]"), streamed("[", big, ", ", -7, "]"));
}

namespace {

// A buffer whose every write fails with ENOSPC, as a full disk's would.
class full_buffer : public std::streambuf {
protected:
    // With no put area set, single characters arrive here and blocks arrive at xsputn, so both
    // have to fail.
    int_type overflow(int_type) override
    {
        errno = ENOSPC;
        return traits_type::eof();
    }
    std::streamsize xsputn(const char*, std::streamsize) override
    {
        errno = ENOSPC;
        return 0;
    }
};

}  // namespace

TEST(StdoutWatch, NotesTheReasonOfTheFailedWriteNotALaterErrno)
{
    full_buffer full;
    error_noting_buffer watched(&full);
    std::ostream out(&watched);
    first_stdout_error = 0;
    out << "\nSorted tensor:\n" << std::endl;
    errno = EINTR;  // what the calls after the failed write leave behind
    EXPECT_EQ(first_stdout_error.load(), ENOSPC);
    first_stdout_error = 0;
    // The failed write left the stream's error state set, and until it is cleared further
    // insertions would not reach the buffer.
    out.clear();
    out << 'x' << "yz";
    errno = EINTR;
    EXPECT_EQ(first_stdout_error.load(), ENOSPC);
    first_stdout_error = 0;
}
