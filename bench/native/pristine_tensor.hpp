// A tensor of random bytes and the working copy a pass sorts, restored from
// the pristine bytes before every pass: sorted rows would be other work.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tensor_store.hpp"

struct pristine_tensor {
    long n = 0;
    long slices = 0;
    unsigned seed = 0;
    std::vector<unsigned char> pristine;
    std::vector<unsigned char> working;

    pristine_tensor() = default;
    pristine_tensor(long width, long slice_count, unsigned random_seed) { make(width, slice_count, random_seed); }

    // The same seed gives every strategy, in every binary, the same bytes.
    // False when the tensor already holds these sizes from this seed.
    bool make(long width, long slice_count, unsigned random_seed)
    {
        if (!pristine.empty() && width == n && slice_count == slices && random_seed == seed) return false;
        n = width;
        slices = slice_count;
        seed = random_seed;
        pristine.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(width) *
                            static_cast<std::size_t>(slice_count),
                        0);
        srandom(seed);
        fill_tensor_random(pristine.data(), width, slice_count);
        working.assign(pristine.size(), 0);
        return true;
    }

    void restore() { std::memcpy(working.data(), pristine.data(), working.size()); }

    unsigned char* data() { return working.data(); }
};
