// The code-page conversions must not mistake what an allocation leaves in
// errno for the converter's own outcome. This program replaces the global
// allocator with one that sets errno on every allocation, as the C library's
// may when the heap grows: a conversion that read errno after appending its
// output would take a full output chunk for an invalid sequence, put "?" in
// and skip a byte, splitting a double-byte character.
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

void* Allocate(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    errno = EILSEQ;
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tolvar::platform::AnsiToWide;
using tolvar::platform::WideToAnsi;

// Texts long enough to fill the converter's output many times over: every
// hanzi of rows 0xB0 to 0xBF, each followed by an ASCII letter, so that the
// output's chunks end at every offset of a character.
std::string LongGbkText() {
    std::string text;
    for (int lead = 0xB0; lead <= 0xBF; ++lead) {
        for (int trail = 0xA1; trail <= 0xFE; ++trail) {
            text += {static_cast<char>(lead), static_cast<char>(trail)};
            if (trail % 3 == 0) text += 'a';
        }
    }
    return text;
}

TEST(CodePageUnderAllocation, LongTextConvertsWholeBothWays) {
    const std::string ansi = LongGbkText();
    std::wstring expected;
    for (std::size_t at = 0; at < ansi.size();) {
        std::size_t length = static_cast<unsigned char>(ansi[at]) >= 0x81 ? 2 : 1;
        expected += AnsiToWide(ansi.substr(at, length));
        at += length;
    }
    ASSERT_EQ(expected.size(), 16u * 94u + 16u * 31u);
    const std::wstring wide = AnsiToWide(ansi);
    EXPECT_EQ(wide, expected);
    EXPECT_EQ(WideToAnsi(wide), ansi);
}

}  // namespace
