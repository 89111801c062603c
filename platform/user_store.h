// The current user's uncommon-character list as the OS keeps it: a file
// under the user's configuration folder, or a registry value
// (user_store_posix.cpp, user_store_win32.cpp).
#pragma once

#include <string>

namespace tolvar::platform {

// The uncommon-character list text in the ANSI code page, "" when there is
// none (missing store, wrong type, or a character GBK cannot hold).
std::string ReadUncommonCharacterListText();

// Where ReadUncommonCharacterListText() looks, in words: the file's path, or
// the registry key and value ("" when there is nowhere to look).
std::string UncommonCharacterListLocation();

}  // namespace tolvar::platform
