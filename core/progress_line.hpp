// Writes one progress line with a single insertion followed by a flush, so
// lines of concurrent workers never mix. The bytes are those of inserting each
// piece with operator<< and ending with std::endl: integers in decimal,
// doubles as the stream's default format (%g, six significant digits).
//
// The line goes to the stream's buffer directly: workers write without a
// common lock, and a failed write would otherwise set the shared stream's
// state from several threads at once. A failure is recorded for the
// program's end instead (stdout_check.hpp).
#pragma once

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <type_traits>

#include "stdout_check.hpp"

namespace progress_line_detail {

// Longer than any line the programs build: a few labels and at most six
// numbers of at most 24 characters each.
constexpr std::size_t capacity = 256;

struct buffer {
    char text[capacity];
    std::size_t length = 0;
};

inline void append(buffer& b, const char* piece)
{
    const std::size_t piece_length = std::strlen(piece);
    const std::size_t room = capacity - 1 - b.length;
    const std::size_t taken = piece_length < room ? piece_length : room;
    std::memcpy(b.text + b.length, piece, taken);
    b.length += taken;
}

template <class Number>
void append(buffer& b, Number value)
{
    static_assert(std::is_arithmetic_v<Number>, "progress lines hold text and numbers");
    char* const first = b.text + b.length;
    char* const last = b.text + capacity - 1;
    std::to_chars_result result;
    if constexpr (std::is_floating_point_v<Number>)
        result = std::to_chars(first, last, value, std::chars_format::general, 6);
    else
        result = std::to_chars(first, last, value);
    if (result.ec == std::errc()) b.length = static_cast<std::size_t>(result.ptr - b.text);
}

}  // namespace progress_line_detail

template <class... Pieces>
void write_progress_line(std::ostream& out, const Pieces&... pieces)
{
    progress_line_detail::buffer line;
    (progress_line_detail::append(line, pieces), ...);
    line.text[line.length++] = '\n';
    const auto length = static_cast<std::streamsize>(line.length);
    std::streambuf* const buffer = out.rdbuf();
    if (buffer->sputn(line.text, length) != length || buffer->pubsync() == -1) note_stdout_error(errno);
}
