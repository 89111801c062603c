// What the library writes to its console while the tool calls it: each
// standard stream's descriptor pointed at a temporary file for the call, and
// put back after it. The OS gives only the descriptors and the file
// (console_descriptors.h).
#include "tools/os/console_descriptors.h"
#include "tools/os/inspection.h"

#include <cstdio>
#include <string>

namespace tolvar::tools::os {
namespace {

// Output to one descriptor goes into a temporary file while a call runs. The
// library uses the tool's C run time (msvcrt on Windows), so its stdio
// follows.
class Redirect {
public:
    explicit Redirect(std::FILE* stream)
        : stream_(stream), fd_(console::DescriptorOf(stream)), file_(console::TemporaryFile()) {
        std::fflush(stream_);
        saved_ = console::Duplicate(fd_);
        if (file_ && saved_ >= 0) console::Replace(fd_, console::DescriptorOf(file_));
    }
    ~Redirect() {
        if (file_) std::fclose(file_);
        if (saved_ >= 0) console::Close(saved_);
    }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

    // Puts the descriptor back and returns what was written meanwhile.
    std::string Finish() {
        std::fflush(stream_);
        if (saved_ >= 0) console::Replace(fd_, saved_);
        std::string text;
        if (!file_) return text;
        std::rewind(file_);
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) text.append(chunk, n);
        return text;
    }

private:
    std::FILE* stream_;
    int fd_;
    std::FILE* file_;
    int saved_ = -1;
};

}  // namespace

CapturedConsole CaptureConsole(const std::function<void()>& call) {
    Redirect out(stdout);
    Redirect err(stderr);
    call();
    CapturedConsole captured;
    captured.err = err.Finish();
    captured.out = out.Finish();
    return captured;
}

}  // namespace tolvar::tools::os
