// Where the current user's uncommon-character list lives and how its text is
// cleaned: the library reads it there, tolvar-read installs, removes and
// checks it there. On Linux a file under the user's configuration folder, on
// Windows a REG_SZ value under HKEY_CURRENT_USER; platform/ only reads the
// file or the value.
#pragma once

#include <string>

#include "platform/user_store.h"

namespace tolvar::json {

// The list's place in the user's store: $XDG_CONFIG_HOME/<kUncommonCharacterFile>,
// or with XDG_CONFIG_HOME unset or empty $HOME/.config/<kUncommonCharacterFile>
// (nowhere when neither is set); on Windows the value kUncommonCharacterValue
// of the key kUncommonCharacterKey.
inline constexpr char kUncommonCharacterFile[] = "Quillory/Jsoncpp/uncommon_character";
inline constexpr wchar_t kUncommonCharacterKey[] = L"Software\\Quillory\\Jsoncpp";
inline constexpr wchar_t kUncommonCharacterValue[] = L"uncommon_character";
platform::UserSettingPlace UncommonCharacterListPlace();

// Where the list is looked for, in words: the file's path, or the registry
// key and value ("" when there is nowhere to look).
std::string UncommonCharacterListLocation();

// The list text in the ANSI code page, "" when there is none (missing store,
// a file that is refused, a value of the wrong type, or a character GBK
// cannot hold).
std::string ReadUncommonCharacterListText();

// The store's text without what an editor adds: a line end after the last
// entry; a file, which stands for a string value, also ends at a NUL and
// loses a UTF-8 byte-order mark.
std::string ListTextOfFile(std::string bytes);
void DropTrailingLineEnds(std::string& text);

}  // namespace tolvar::json
