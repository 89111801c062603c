// What a command-line tool that inspects the library needs of the OS beyond
// the library's own seam: its own path, the user's paths, a library file's
// version, and the console. Built apart from the library (only tools link it),
// so that the library imports nothing it does not use; one file per OS
// (inspection_posix.cpp, inspection_win32.cpp), the console capture shared
// (console_capture.cpp).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tolvar::tools::os {

// The library's seam types, as the tools' OS code takes and gives them.
using platform::LibraryHandle;
using platform::LibraryLoad;
using platform::UserSettingPlace;

// The program's arguments, argv[0] first. On Windows they are taken whole
// from the UTF-16 command line: a path in them, or one made from the
// program's own, opens the file it names even when the ANSI code page lacks
// some of its characters (they show as "?").
std::vector<std::string> ProgramArguments(int argc, char** argv);

// The running program's own file, links resolved ("" if the OS cannot say).
std::string ExecutablePath();

// A path the user gave, made absolute against the current folder: a relative
// path means what it means where the user is. Links are not resolved.
std::string AbsolutePath(const std::string& path);

// Loads the library at exactly this path (no search). The location is
// BesideModule when it loaded.
LibraryLoad LoadLibraryAt(const std::string& path);

// Where the system's search for a library of this bare file name would find
// one, as drivers were once looked for: the folder (with its trailing
// separator), "" when none of its folders holds one. Nothing is loaded.
// POSIX: the folders the loader searches for a dlopen from `library` (its
// run paths, LD_LIBRARY_PATH as this process started with it, an empty entry
// being the current folder, the system's folders). Windows: this program's
// folder, the system folders and those on PATH.
std::string FolderBySystemSearch(LibraryHandle library, const std::string& fileName);

// A library file's version in words: "SONAME NAME" or "no SONAME" (ELF), the
// version resource's "file version A.B.C.D" or "no version resource" (PE).
std::string LibraryVersionText(const std::string& path);

// Who besides its owner can write a file or folder, in words ("writable by
// its group", "its ACL lets Everyone write", ...): "" when only the owner can
// (root or the current user on POSIX), or when the path cannot be looked at.
// On POSIX a symbolic link into another folder is told by that folder too.
// What such a user writes beside the library runs inside the host.
std::string WritableByOthers(const std::string& path);

// What was written to the process's standard output and error (through the
// C run time or straight to the descriptors) while `call` ran.
struct CapturedConsole {
    std::string out;
    std::string err;
};
CapturedConsole CaptureConsole(const std::function<void()>& call);

// The system's ANSI code page (GetACP), the one the Windows library converts
// every text with; 0 where the library does not use one (Linux: it converts
// GBK itself).
unsigned SystemAnsiCodePage();

// Sets a variable of the process's environment, as the C run time's getenv
// (the library's too) then reads it.
void SetEnvironmentValue(const char* name, const char* value);

// Where a symbolic link at path points, made absolute against the link's
// folder; "" when path is no link (or the OS has none to tell).
std::string SymbolicLinkTarget(const std::string& path);

// GBK text (code page 936) as wide text, whatever the system's ANSI code
// page: the library writes its documents and messages in 936 under any.
std::wstring CodePage936ToWide(std::string_view gbk);

// True when the console shows UTF-8: a UTF-8 locale (LC_ALL, LC_CTYPE, LANG),
// or on Windows a console code page of 65001.
bool ConsoleIsUtf8();

// The current user's uncommon-character store at `place` (where the library
// reads the list: json::UncommonCharacterListPlace()): the file on Linux, its
// folders made as needed; the REG_SZ value on Windows. `wasThere`: a list was
// there before.
struct StoreChange {
    bool ok = false;
    bool wasThere = false;
    std::string reason;  // why not, when not ok
};
// Puts the list, UTF-8 text, in the store in place of what it held.
StoreChange WriteUncommonCharacterList(const UserSettingPlace& place, const std::string& utf8);
// Takes the list out of the store; none there is no failure.
StoreChange RemoveUncommonCharacterList(const UserSettingPlace& place);

}  // namespace tolvar::tools::os
