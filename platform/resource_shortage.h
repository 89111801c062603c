// The one exception the OS layer throws: the system short of what a call
// cannot do without.
#pragma once

#include <cstdio>
#include <new>
#include <string>

namespace tolvar::platform {

// Thrown when the system lacks the resources for a call the library cannot
// do without (descriptors, memory): the export ends it as out of memory.
// what() names the call and the system's reason; the text is held in place,
// so that throwing allocates nothing beyond the exception itself.
class ResourceShortage : public std::bad_alloc {
public:
    ResourceShortage(const char* call, const std::string& argument, const char* reason) noexcept {
        std::snprintf(text_, sizeof text_, "%s(%s): %s", call, argument.c_str(), reason);
    }
    const char* what() const noexcept override { return text_; }

private:
    static constexpr std::size_t kTextSize = 512;
    char text_[kTextSize];
};

}  // namespace tolvar::platform
