#include "text/ini_file.h"

#include "text/gbk.h"

namespace tolvar::text {
namespace {

// Ctrl-Z, DOS's end of file, is a blank to the profile reader too.
constexpr char kDosEndOfFile = '\x1A';

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == kDosEndOfFile;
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

// Next line of text (without its line end); advances pos past it. A line
// feed and a carriage return each end a line: an old Mac's file has only the
// one, and the empty lines between the two of a CR LF are skipped anyway.
std::string_view NextLine(std::string_view text, std::size_t& pos) {
    // A plain loop: find_first_of looks each byte up in the set by a call.
    std::size_t end = pos;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    return line;
}

// What one line of the file is to the reader.
struct IniLine {
    enum Kind { Other, Section, Entry } kind = Other;
    std::string_view name;   // the section's or the key's name, without blanks
    std::string_view value;  // an entry's value, blanks and a pair of quotes gone
    bool quoted = false;     // a pair of quotes was taken off the value
};

// The position of the last "]" that is a character of its own, not the
// second byte of a GBK character (the profile reader works on wide text).
std::size_t LastClosingBracket(std::string_view line) {
    std::size_t last = std::string_view::npos;
    for (std::size_t at = 0; at < line.size(); at += GbkCharacterLength(line, at))
        if (line[at] == ']') last = at;
    return last;
}

// The reader's strings end at a NUL: a name or value runs to the first one,
// while the line itself still runs to its line end.
std::string_view UpToNul(std::string_view s) { return s.substr(0, s.find('\0')); }

IniLine ClassifyLine(std::string_view rawLine) {
    std::string_view line = Trim(rawLine);
    if (line.empty()) return {};
    if (line.front() == '[') {
        // The name runs to the last "]": "[device]]" is the section "device]".
        std::size_t close = LastClosingBracket(line);
        if (close == std::string_view::npos) return {};
        return {IniLine::Section, UpToNul(Trim(line.substr(1, close - 1))), {}};
    }
    // A line without "=" is a key without a value: it reads as "".
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return {IniLine::Entry, UpToNul(line), {}};
    const std::string_view value = UpToNul(Trim(line.substr(eq + 1)));
    const std::string_view unquoted = StripQuotes(value);
    return {IniLine::Entry, UpToNul(Trim(line.substr(0, eq))), unquoted, unquoted.size() != value.size()};
}

// An entry's value as the profile reader hands it over, cut to maxLength
// bytes. It copies a quoted value from after the opening quote into a buffer
// of maxLength + 1 characters, the last one for the NUL, and then drops the
// last character it copied, meant to be the closing quote: when the quotes
// hold exactly maxLength characters the closing quote is the one not copied,
// and the value's own last character goes in its place.
std::string ValueAsHandedOver(const IniLine& line, std::size_t maxLength) {
    std::string_view value = line.value;
    if (line.quoted) {
        std::size_t characters = 0;
        std::size_t last = 0;
        for (std::size_t at = 0; at < value.size(); at += GbkCharacterLength(value, at), ++characters) last = at;
        if (characters == maxLength) value = value.substr(0, last);
    }
    return std::string(value.substr(0, CutAtCharacter(value, maxLength)));
}

}  // namespace

bool SameIniName(std::string_view a, std::string_view b) { return SameName(a, b); }

std::string FindIniValue(std::string_view text, std::string_view section,
                         std::string_view key, std::size_t maxLength) {
    return FindIniValues(text, {{section, key}}, maxLength)[0];
}

std::vector<std::string> FindIniValues(std::string_view text, const std::vector<IniName>& names,
                                       std::size_t maxLength) {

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
            values[i] = ValueAsHandedOver(line, maxLength);
            where[i] = Where::After;
            --searching;
        }
    }
    return values;
}

std::vector<IniSectionNames> ListIniNames(std::string_view text) {

    std::vector<IniSectionNames> sections;
    for (std::size_t pos = 0; pos < text.size();) {
        IniLine line = ClassifyLine(NextLine(text, pos));
        if (line.kind == IniLine::Section) sections.push_back({std::string(line.name), {}});
        else if (line.kind == IniLine::Entry && !sections.empty()) sections.back().keys.emplace_back(line.name);
    }
    return sections;
}

}  // namespace tolvar::text
