#include "pristine_tensor.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

// Every pass starts from the seed's bytes, however the one before left them.
TEST(PristineTensor, RestoresTheSeedsBytes)
{
    std::vector<unsigned char> drawn(3 * 3 * 2);
    srandom(9);
    fill_tensor_random(drawn.data(), 3L, 2L);

    pristine_tensor t(3, 2, 9);
    t.restore();
    EXPECT_EQ(t.working, drawn);
    t.working.assign(t.working.size(), 0);
    EXPECT_FALSE(t.make(3, 2, 9));
    t.restore();
    EXPECT_EQ(t.working, drawn);
    EXPECT_TRUE(t.make(3, 2, 10));
    EXPECT_NE(t.pristine, drawn);
}

}  // namespace
