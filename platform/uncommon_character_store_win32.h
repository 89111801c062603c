// Where the current user's uncommon-character list lives on Windows, shared
// by the library, which reads it, and the tools, which install and remove it.
#pragma once

namespace tolvar::platform {

inline constexpr wchar_t kUncommonCharacterKey[] = L"Software\\Quillory\\Jsoncpp";
inline constexpr wchar_t kUncommonCharacterValue[] = L"uncommon_character";

}  // namespace tolvar::platform
