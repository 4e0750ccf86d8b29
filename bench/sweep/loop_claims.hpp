// The chunks an OpenMP loop hands out, which its body cannot see: libgomp
// deals them by a fixed rule from the iteration count, so the rule counts them.
#pragma once

#include <algorithm>

// schedule(static) without a chunk: one block per thread that gets any slice.
inline long static_claims(long slices, long threads) { return std::min(slices, threads); }

// schedule(dynamic, chunk): chunks of `chunk` from the first slice.
inline long dynamic_claims(long slices, long chunk) { return (slices + chunk - 1) / chunk; }

// schedule(guided, chunk): each claim takes the remaining slices divided by
// the threads, rounded up, and at least `chunk`.
inline long guided_claims(long slices, long threads, long chunk)
{
    long claims = 0;
    for (long remaining = slices; remaining > 0; ++claims) {
        const long share = std::max((remaining + threads - 1) / threads, chunk);
        remaining -= std::min(share, remaining);
    }
    return claims;
}
