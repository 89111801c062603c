// Runs the fuzz target without a fuzzing engine, as an ordinary test: over a
// fixed, seeded stream of inputs built from the pieces these texts are made
// of, for every target. A clang build with TOLVAR_FUZZ=ON gets the real
// libFuzzer binary from the same target.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr int kInputsPerTarget = 20000;
constexpr std::size_t kMaxPieces = 40;
constexpr int kWriterTarget = 3;

// Entries of the uncommon-character list: characters ending in 0x5C, and
// entries of other shapes that must change nothing.
const std::vector<std::string> kListEntries = {"\xB0\x5C", "\x81\x5C", "\xFE\x5C", "\x5C",
                                               "a\x5C", "\xB0", "\xB0\x5C\x5C"};

const std::vector<std::string> kPieces = {
    "|", "\\", "\"", "[", "]", "=", ";", "<", ">", "&", "\n", "\r\n", " ", "\t", "'", "\x01", "\x1F",
    "\x7F", "\xFF", "\x80", "0", "1", "-", "+", "x", "\x81", "\xB0", "\xFE", "\x5C", "\x7C",
    "\xB0\x5C", "\x81\x5C", "\x96\x7C", "\xD5\xC5", "\xB0\x5C|\x81\x5C", "[Server]", "[device]",
    "HSM=", "HostName=", "Port=", "search=", "<RETCODE>", "</RETCODE>", "<RESULT1>", "</RESULT1>",
    "<RESULT2>", "</RESULT2>", "<RETTEXT>", "</RETTEXT>", "0123456789ABCDEF0123456789ABCDEF",
};

}  // namespace

int main() {
    std::mt19937 random(20261222);
    for (int target = 0; target < 4; ++target) {
        for (int i = 0; i < kInputsPerTarget; ++i) {
            std::string input(1, static_cast<char>(target + 4 * (random() % 64)));
            if (target == kWriterTarget) {
                // A list, a NUL, then the value.
                for (std::size_t e = random() % 4; e > 0; --e)
                    input += kListEntries[random() % kListEntries.size()] + "|";
                input.push_back('\0');
            }
            std::size_t pieces = random() % kMaxPieces;
            for (std::size_t p = 0; p < pieces; ++p) input += kPieces[random() % kPieces.size()];
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        }
    }
    std::printf("%d inputs for each of 4 targets: no property broken\n", kInputsPerTarget);
    return 0;
}
