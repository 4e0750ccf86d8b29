// The progress lines a scheduler or a library loop writes, read back after a
// verify pass: which slices each line names, and the claims they show.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The progress lines a strategy writes, which the verify pass reads back.
enum class line_form {
    slice_pairs,   // "Thread w START slice s" and "Thread w FINISH slice s" per slice
    adaptive,      // "Thread w ADAPTIVE slice s chunk=c" per slice
    one_per_slice, // "Thread w slice s" per slice
    chunk_ranges,  // "Thread w gets slice chunk [a, b]" per claim, maybe followed by " | ..."
    none,          // no lines
};

// What the progress lines of one pass say.
struct line_tally {
    std::vector<int> visits;    // per slice
    std::vector<int> finishes;  // slice_pairs: FINISH lines per slice
    std::vector<int> chunk_at;  // adaptive: the chunk of each slice's line
    long chunk_lines = 0;       // chunk_ranges
    std::string malformed;      // the first line that does not parse or names what does not exist
};

namespace line_tally_detail {

// Each reads one piece at the front of text and drops it; false when it is not there.
inline bool take(std::string_view& text, std::string_view literal)
{
    if (text.substr(0, literal.size()) != literal) return false;
    text.remove_prefix(literal.size());
    return true;
}

inline bool take_number(std::string_view& text, long& value)
{
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc()) return false;
    text.remove_prefix(static_cast<std::size_t>(result.ptr - text.data()));
    return true;
}

}  // namespace line_tally_detail

inline line_tally tally_lines(std::string_view text, line_form form, long slice_count, long workers)
{
    using line_tally_detail::take;
    using line_tally_detail::take_number;
    line_tally tally;
    const auto count = static_cast<std::size_t>(slice_count);
    tally.visits.assign(count, 0);
    if (form == line_form::slice_pairs) tally.finishes.assign(count, 0);
    if (form == line_form::adaptive) tally.chunk_at.assign(count, 0);

    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view whole = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        std::string_view rest = whole;
        long worker = -1, first = -1, last = -1, chunk = 0;
        bool ok = take(rest, "Thread ") && take_number(rest, worker) && worker >= 0 && worker < workers;
        bool finish = false;
        if (ok) {
            switch (form) {
            case line_form::slice_pairs:
                finish = take(rest, " FINISH slice ");
                ok = (finish || take(rest, " START slice ")) && take_number(rest, first) && rest.empty();
                last = first;
                break;
            case line_form::adaptive:
                ok = take(rest, " ADAPTIVE slice ") && take_number(rest, first) && take(rest, " chunk=") &&
                     take_number(rest, chunk) && rest.empty();
                last = first;
                break;
            case line_form::one_per_slice:
                ok = take(rest, " slice ") && take_number(rest, first) && rest.empty();
                last = first;
                break;
            case line_form::chunk_ranges:
                ok = take(rest, " gets slice chunk [") && take_number(rest, first) && take(rest, ", ") &&
                     take_number(rest, last) && take(rest, "]") && (rest.empty() || take(rest, " | "));
                break;
            case line_form::none:
                ok = false;
                break;
            }
        }
        ok = ok && first >= 0 && first <= last && last < slice_count;
        if (!ok) {
            if (tally.malformed.empty()) tally.malformed = std::string(whole);
            continue;
        }
        const auto s = static_cast<std::size_t>(first);
        if (finish) {
            ++tally.finishes[s];
            continue;
        }
        for (long v = first; v <= last; ++v) ++tally.visits[static_cast<std::size_t>(v)];
        if (form == line_form::adaptive) tally.chunk_at[s] = static_cast<int>(chunk);
        if (form == line_form::chunk_ranges) ++tally.chunk_lines;
    }
    return tally;
}

// Claims of strategies whose lines show them.
inline long claims_one_per_visit(const line_tally* t)
{
    if (!t) return -1;
    long claims = 0;
    for (int v : t->visits) claims += v;
    return claims;
}

// Chunks of `chunk` slices from slice 0: the chunks with a visited slice.
inline long claims_fixed_chunks(const line_tally* t, long chunk)
{
    if (!t) return -1;
    long claims = 0;
    const auto size = static_cast<std::size_t>(chunk);
    for (std::size_t first = 0; first < t->visits.size(); first += size) {
        const auto last = std::min(first + size, t->visits.size());
        if (std::any_of(t->visits.begin() + static_cast<long>(first), t->visits.begin() + static_cast<long>(last),
                        [](int v) { return v > 0; }))
            ++claims;
    }
    return claims;
}

// pace_sort's lines give each slice its claim's size: walk the claims from slice 0.
inline long claims_adaptive_walk(const line_tally* t)
{
    if (!t) return -1;
    long claims = 0;
    for (std::size_t s = 0; s < t->chunk_at.size(); ++claims) {
        if (t->chunk_at[s] <= 0) return -1;
        s += static_cast<std::size_t>(t->chunk_at[s]);
    }
    return claims;
}

inline long claims_chunk_lines(const line_tally* t) { return t ? t->chunk_lines : -1; }
