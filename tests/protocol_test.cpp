/*
 * Checks a single constant: header_size must stay equal to 16.
 */
#include <gtest/gtest.h>

#include "protocol/encode.h"
#include "protocol/text.h"
#include "protocol/wire.h"

namespace korvane {
namespace {

TEST(Protocol, Placeholder) { EXPECT_EQ(header_size, 16u); }

}  // namespace
}  // namespace korvane
