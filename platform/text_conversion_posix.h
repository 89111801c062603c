// What the POSIX files of the OS layer share about iconv.
#pragma once

#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar::platform {

inline constexpr char kAnsiCodePage[] = "CP936";
inline constexpr char kWideEncoding[] = "WCHAR_T";

// One iconv conversion, owning its descriptor.
class Converter {
public:
    // A converter the C library lacks the memory to open is no conversion it
    // lacks: the call ends as out of memory, not with a text converted to "".
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (!ok() && errno == ENOMEM) throw std::bad_alloc();
    }
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Appends the conversion of in to out. An input unit that cannot be
    // converted is replaced by `replacement` (skipping `unit` bytes) or, with
    // no replacement, fails the conversion.
    bool Append(std::string_view in, std::string& out, std::size_t unit, std::string_view replacement) {
        char chunk[256];
        char* src = const_cast<char*>(in.data());
        std::size_t inLeft = in.size();
        while (inLeft > 0) {
            char* dst = chunk;
            std::size_t dstLeft = sizeof chunk;
            const Step step = Convert(&src, &inLeft, &dst, &dstLeft);
            out.append(chunk, static_cast<std::size_t>(dst - chunk));
            if (step != Step::Stuck) continue;
            if (replacement.empty()) return false;
            out.append(replacement);
            std::size_t skip = unit < inLeft ? unit : inLeft;
            src += skip;
            inLeft -= skip;
        }
        return true;
    }

private:
    enum class Step { Converted, OutputFull, Stuck };

    // iconv's outcome, read together with errno before anything else runs:
    // appending the output may allocate, and an allocation may set errno.
    Step Convert(char** src, std::size_t* inLeft, char** dst, std::size_t* dstLeft) {
        if (iconv(cd_, src, inLeft, dst, dstLeft) != static_cast<std::size_t>(-1)) return Step::Converted;
        return errno == E2BIG ? Step::OutputFull : Step::Stuck;
    }

    iconv_t cd_;
};

std::wstring WideFromBytes(const std::string& bytes);

// The wide text in code page 936 as Windows gives it: iconv takes the runs
// between the characters that only Windows maps. A character that neither
// converts becomes `replacement`, or with none fails the whole text.
std::optional<std::string> AnsiFromWide(std::wstring_view wide, std::string_view replacement);

}  // namespace tolvar::platform
