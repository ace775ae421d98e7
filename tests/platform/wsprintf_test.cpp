// wsprintf's long conversions take a 32-bit LONG, as the programs pass them.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/windows.h"

namespace {

TEST(Wsprintf, LongConversionsReadA32BitLong) {
  char buf[128];
  // More arguments than registers, so that some travel on the stack as well.
  wsprintf(buf, "%ld|%li|%lu|%lx|%ld|%li|%lu|%5ld|%-4li|", LONG(-5), LONG(-7), uint32_t(4000000000u),
           uint32_t(0xDEADBEEFu), LONG(INT32_MIN), LONG(-1), uint32_t(0xFFFFFFFFu), LONG(-42), LONG(3));
  EXPECT_STREQ(buf, "-5|-7|4000000000|deadbeef|-2147483648|-1|4294967295|  -42|3   |");
  // A long conversion between plain ones leaves the rest in step.
  wsprintf(buf, "%d %ld %s %lu %d", -1, LONG(-2), "x", uint32_t(3), 4);
  EXPECT_STREQ(buf, "-1 -2 x 3 4");
}

}  // namespace
