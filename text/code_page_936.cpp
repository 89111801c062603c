#include "text/code_page_936.h"

namespace tolvar::text {
namespace {

// Trail bytes of a two-byte code: 0x40 to 0xFE, without 0x7F.
constexpr unsigned kFirstTrail = 0x40;
constexpr unsigned kLastTrail = 0xFE;
constexpr unsigned kNotATrail = 0x7F;

// The trail's place among the trail bytes, counted from 0, and back.
constexpr unsigned TrailIndex(unsigned trail) { return trail - kFirstTrail - (trail > kNotATrail); }
constexpr unsigned TrailAt(unsigned index) {
    unsigned trail = index + kFirstTrail;
    return trail >= kNotATrail ? trail + 1 : trail;
}

// Codes lead x trail, numbered row by row, from firstCharacter on.
struct Block {
    unsigned firstLead, lastLead, firstTrail, lastTrail;
    wchar_t firstCharacter;

    constexpr unsigned RowLength() const { return TrailIndex(lastTrail) - TrailIndex(firstTrail) + 1; }
    constexpr unsigned Size() const { return (lastLead - firstLead + 1) * RowLength(); }
};

constexpr Block kBlocks[] = {
    // The three user-defined areas.
    {0xAA, 0xAF, 0xA1, 0xFE, 0xE000},
    {0xF8, 0xFE, 0xA1, 0xFE, 0xE234},
    {0xA1, 0xA7, 0x40, 0xA0, 0xE4C6},
    // The codes GBK leaves unassigned, each run on one lead byte.
    {0xA2, 0xA2, 0xAB, 0xB0, 0xE766}, {0xA2, 0xA2, 0xE3, 0xE4, 0xE76C}, {0xA2, 0xA2, 0xEF, 0xF0, 0xE76E},
    {0xA2, 0xA2, 0xFD, 0xFE, 0xE770}, {0xA4, 0xA4, 0xF4, 0xFE, 0xE772}, {0xA5, 0xA5, 0xF7, 0xFE, 0xE77D},
    {0xA6, 0xA6, 0xB9, 0xC0, 0xE785}, {0xA6, 0xA6, 0xD9, 0xDF, 0xE78D}, {0xA6, 0xA6, 0xEC, 0xED, 0xE794},
    {0xA6, 0xA6, 0xF3, 0xF3, 0xE796}, {0xA6, 0xA6, 0xF6, 0xFE, 0xE797}, {0xA7, 0xA7, 0xC2, 0xD0, 0xE7A0},
    {0xA7, 0xA7, 0xF2, 0xFE, 0xE7AF}, {0xA8, 0xA8, 0x96, 0xA0, 0xE7BC}, {0xA8, 0xA8, 0xBC, 0xBC, 0xE7C7},
    {0xA8, 0xA8, 0xBF, 0xBF, 0xE7C8}, {0xA8, 0xA8, 0xC1, 0xC4, 0xE7C9}, {0xA8, 0xA8, 0xEA, 0xFE, 0xE7CD},
    {0xA9, 0xA9, 0x58, 0x58, 0xE7E2}, {0xA9, 0xA9, 0x5B, 0x5B, 0xE7E3}, {0xA9, 0xA9, 0x5D, 0x5F, 0xE7E4},
    {0xA9, 0xA9, 0x89, 0x95, 0xE7E7}, {0xA9, 0xA9, 0x97, 0xA3, 0xE7F4}, {0xA9, 0xA9, 0xF0, 0xFE, 0xE801},
    {0xD7, 0xD7, 0xFA, 0xFE, 0xE810}, {0xFE, 0xFE, 0x50, 0xA0, 0xE815},
};

// The blocks fill U+E000 to U+E864 without a gap or an overlap.
constexpr wchar_t kLastBlockCharacter = 0xE864;
constexpr bool BlocksTileTheirCharacters() {
    unsigned total = 0;
    for (const Block& b : kBlocks) {
        unsigned before = 0;
        for (const Block& other : kBlocks)
            if (other.firstCharacter < b.firstCharacter) before += other.Size();
        if (static_cast<unsigned>(b.firstCharacter) != kBlocks[0].firstCharacter + before) return false;
        total += b.Size();
    }
    return kBlocks[0].firstCharacter + total == static_cast<unsigned>(kLastBlockCharacter) + 1;
}
static_assert(BlocksTileTheirCharacters());

constexpr unsigned char kOnlyByte = 0xFF;
constexpr wchar_t kOnlyByteCharacter = 0xF8F5;

}  // namespace

wchar_t Windows936OnlyCharacter(std::string_view code) {
    if (code.size() == 1) return static_cast<unsigned char>(code[0]) == kOnlyByte ? kOnlyByteCharacter : 0;
    if (code.size() != 2) return 0;
    const unsigned lead = static_cast<unsigned char>(code[0]);
    const unsigned trail = static_cast<unsigned char>(code[1]);
    if (trail < kFirstTrail || trail > kLastTrail || trail == kNotATrail) return 0;
    for (const Block& b : kBlocks) {
        if (lead < b.firstLead || lead > b.lastLead || trail < b.firstTrail || trail > b.lastTrail) continue;
        unsigned index = (lead - b.firstLead) * b.RowLength() + TrailIndex(trail) - TrailIndex(b.firstTrail);
        return static_cast<wchar_t>(b.firstCharacter + index);
    }
    return 0;
}

Windows936Code Windows936OnlyCode(wchar_t character) {
    Windows936Code code;
    if (character == kOnlyByteCharacter) {
        code.bytes[0] = static_cast<char>(kOnlyByte);
        code.length = 1;
        return code;
    }
    for (const Block& b : kBlocks) {
        if (character < b.firstCharacter || character >= static_cast<wchar_t>(b.firstCharacter + b.Size())) continue;
        const unsigned index = static_cast<unsigned>(character - b.firstCharacter);
        code.bytes[0] = static_cast<char>(b.firstLead + index / b.RowLength());
        code.bytes[1] = static_cast<char>(TrailAt(TrailIndex(b.firstTrail) + index % b.RowLength()));
        code.length = 2;
        return code;
    }
    return code;
}

}  // namespace tolvar::text
