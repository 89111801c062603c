// A driver's text is read up to its first NUL and never past the buffer, even
// when a driver filled all of it.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "drivers/reader_driver.h"

namespace {

using tolvar::drivers::DriverBuffer;
using tolvar::drivers::DriverText;
using tolvar::drivers::kDriverBufferSize;

TEST(DriverText, UpToTheFirstNul) {
    DriverBuffer buffer{};
    EXPECT_EQ(DriverText(buffer), "");

    std::memcpy(buffer.data(), "abc\0def", 8);
    EXPECT_EQ(DriverText(buffer), "abc");

    buffer.fill('x');
    buffer[kDriverBufferSize - 1] = '\0';
    EXPECT_EQ(DriverText(buffer), std::string(kDriverBufferSize - 1, 'x'));
}

TEST(DriverText, BufferWithoutNulGivesAllOfItAndNoMore) {
    DriverBuffer buffer;
    buffer.fill('\xB0');
    std::string_view text = DriverText(buffer);
    EXPECT_EQ(text.data(), buffer.data());
    EXPECT_EQ(text.size(), kDriverBufferSize);
}

}  // namespace
