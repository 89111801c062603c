// The console writes that are the same on every OS: a text is written by
// the one guarded writer of each OS file (WriteStreamBy).
#include "platform/console.h"

namespace tolvar::platform {

void WriteStream(std::FILE* stream, std::string_view text) {
    WriteStreamBy(
        stream,
        [](std::FILE* s, void* context) {
            auto* t = static_cast<std::string_view*>(context);
            std::fwrite(t->data(), 1, t->size(), s);
        },
        &text);
}

}  // namespace tolvar::platform
