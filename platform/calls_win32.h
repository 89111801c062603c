// What the Win32 files of the OS layer share about calls: what DllMain opens
// for them, and the one save-and-restore of the process's DLL directory.
// Windows only.
#pragma once

#include <windows.h>

#include <string>

#include "platform/module_win32.h"

namespace tolvar::platform {

// At process attach: the process's turn at its DLL directory, shared by every
// copy of the library in it, and the copy's call lock (made at the first call
// instead when this fails).
void OpenProcessTurn();
void OpenCallLock();

// The process's DLL directory into `saved` (kWidePathBufferSize characters):
// whether there is one.
bool SaveDllDirectory(wchar_t* saved);
// The saved DLL directory (none when there was none) put back at the end of a
// span that set `folder`, unless it is no longer that folder: a host that set
// its own meanwhile, on another thread, keeps it.
void PutBackDllDirectory(const wchar_t* folder, bool hadOne, const wchar_t* saved);

// The process's DLL directory set to a folder for a span (a driver's load),
// and the one found put back after it (none when there was none) whatever it
// is by then: what the driver's DllMain set in the span goes with it.
class DllDirectoryFor {
public:
    explicit DllDirectoryFor(const std::wstring& directory)
        : saved_(kWidePathBufferSize, L'\0'),
          hadOne_(SaveDllDirectory(saved_.data())),
          set_(!directory.empty() && SetDllDirectoryW(directory.c_str())) {}
    ~DllDirectoryFor() {
        if (set_) SetDllDirectoryW(hadOne_ ? saved_.c_str() : nullptr);
    }
    DllDirectoryFor(const DllDirectoryFor&) = delete;
    DllDirectoryFor& operator=(const DllDirectoryFor&) = delete;

private:
    std::wstring saved_;
    bool hadOne_;
    bool set_;
};

}  // namespace tolvar::platform
