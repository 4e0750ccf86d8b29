/*
 * Checks rows laid over small local arrays: shared storage, the bound of at() and the streamed
 * text.
 */
#include "row.hpp"

#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

TEST(Row, ReadsAndWritesTheCallersElements)
{
    unsigned char bytes[3] = {7, 200, 0};
    row<unsigned char> r(bytes, 3);
    EXPECT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1], 200);
    r[1] = 9;
    EXPECT_EQ(r[1], 9);
    EXPECT_EQ(bytes[1], 9);
}

TEST(Row, AtIsTheSameElementAndChecksItsIndex)
{
    int values[2] = {4, 5};
    row<int> r(values, 2);
    r.at(0) = 3;
    EXPECT_EQ(r[0], 3);
    // Index 2 equals the size, so it is the lowest one that must throw.
    EXPECT_THROW(r.at(2), std::out_of_range);
}

TEST(Row, StreamWritesValuesSeparatedBySpaces)
{
    int values[5] = {1, -2, 3, 50, 8};
    const struct {
        unsigned int count;
        const char* text;
    } cases[] = {{0, ""}, {1, "1"}, {5, "1 -2 3 50 8"}};
    for (const auto& c : cases) {
        row<int> r(values, c.count);
        std::ostringstream out;
        // The brackets would expose a stray space at either end, and for count 0 any output at
        // all.
        out << "[" << r << "]";
        EXPECT_EQ(out.str(), std::string("[") + c.text + "]") << c.count;
    }
}
