#include "platform/ini_file.h"

#include "platform/gbk.h"

namespace tolvar::platform {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::string_view StripQuotes(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// Next line of text (without its line feed); advances pos past it.
std::string_view NextLine(std::string_view text, std::size_t& pos) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    return line;
}

// What one line of the file is to the reader.
struct IniLine {
    enum Kind { Other, Section, Entry } kind = Other;
    std::string_view name;   // the section's or the key's name, without blanks
    std::string_view value;  // an entry's value, blanks and a pair of quotes gone
};

IniLine ClassifyLine(std::string_view rawLine) {
    std::string_view line = Trim(rawLine);
    if (line.empty()) return {};
    if (line.front() == '[') {
        std::size_t close = line.find(']');
        if (close == std::string_view::npos) return {};
        return {IniLine::Section, Trim(line.substr(1, close - 1)), {}};
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return {};
    return {IniLine::Entry, Trim(line.substr(0, eq)), StripQuotes(Trim(line.substr(eq + 1)))};
}

std::string_view WithoutBom(std::string_view text) {
    static constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
    return text;
}

}  // namespace

bool SameIniName(std::string_view a, std::string_view b) { return SameName(a, b); }

std::string FindIniValue(std::string_view text, std::string_view section,
                         std::string_view key, std::size_t maxLength) {
    return FindIniValues(text, {{section, key}}, maxLength)[0];
}

std::vector<std::string> FindIniValues(std::string_view text, const std::vector<IniName>& names,
                                       std::size_t maxLength) {
    text = WithoutBom(text);
    // Each name's own search: before its section, inside the first section
    // of that name, or done (its key found, or that section ended).
    enum class Where : char { Before, Inside, After };
    std::vector<Where> where(names.size(), Where::Before);
    std::vector<std::string> values(names.size());
    std::size_t searching = names.size();
    for (std::size_t pos = 0; pos < text.size() && searching > 0;) {
        IniLine line = ClassifyLine(NextLine(text, pos));
        if (line.kind == IniLine::Section) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (where[i] == Where::Inside) {
                    where[i] = Where::After;
                    --searching;
                } else if (where[i] == Where::Before && SameName(line.name, names[i].section)) {
                    where[i] = Where::Inside;
                }
            }
            continue;
        }
        if (line.kind != IniLine::Entry) continue;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (where[i] != Where::Inside || !SameName(line.name, names[i].key)) continue;
            values[i] = std::string(line.value.substr(0, CutAtCharacter(line.value, maxLength)));
            where[i] = Where::After;
            --searching;
        }
    }
    return values;
}

std::vector<IniSectionNames> ListIniNames(std::string_view text) {
    text = WithoutBom(text);
    std::vector<IniSectionNames> sections;
    for (std::size_t pos = 0; pos < text.size();) {
        IniLine line = ClassifyLine(NextLine(text, pos));
        if (line.kind == IniLine::Section) sections.push_back({std::string(line.name), {}});
        else if (line.kind == IniLine::Entry && !sections.empty()) sections.back().keys.emplace_back(line.name);
    }
    return sections;
}

}  // namespace tolvar::platform
