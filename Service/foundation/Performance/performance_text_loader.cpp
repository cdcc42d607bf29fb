// The Perflib text lists and the counter text loader.
#include "Service/foundation/Performance/performance_text_loader.h"

#include "Service/foundation/Performance/performance_registry.h"
#include "platform/win_errors.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

namespace {

std::u16string DecimalW(DWORD value) { return Utf8ToUtf16(std::to_string(value)); }

// The position of the pair whose index is `index` in a raw list, counted
// as if the list were preceded by a NUL: the NUL before the index. npos
// when absent.
std::size_t FindPair(const std::u16string& raw, DWORD index) {
    // The added NUL gives the first index a NUL in front like the others, so one pattern fits them
    // all. It also shifts offsets by one, so the offset of that NUL in `padded` equals the offset
    // of the index's first digit in `raw`. In the list 2, System, 4, Memory, index 4 is found at 9
    // in both senses.
    const std::u16string padded = u'\0' + raw;
    const std::u16string pattern = u'\0' + DecimalW(index) + u'\0';
    // Pairs start at even string positions: step through the strings
    // rather than searching the bytes, so that a text equal to an index
    // never matches.
    std::size_t at = 0;
    bool atIndex = true;
    while (at < padded.size()) {
        // Searching from `at + 1` moves forward even over an empty text, which still counts as one
        // string and keeps the index and text turns in step.
        const std::size_t next = padded.find(u'\0', at + 1);
        if (next == std::u16string::npos) {
            break;
        }
        // The pattern ends in a NUL as well, so looking for 4 does not stop at 42.
        if (atIndex && padded.compare(at, pattern.size(), pattern) == 0) {
            return at;  // offset in `padded` = position of the NUL before it in `raw` + 1
        }
        atIndex = !atIndex;
        at = next;
    }
    return std::u16string::npos;
}

std::string Trim(const std::string& text) {
    // The carriage return is included because std::getline leaves it on lines that end in CR LF.
    const std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

// The command line's argument: everything after the program name.
bool CommandArgument(const std::string& commandLine, std::string* argument) {
    const std::string line = Trim(commandLine);
    // The first space ends the program name, so that name must not contain one. "xx  foo.ini"
    // splits after "xx", and the second trim removes the remaining blank.
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) {
        return false;
    }
    *argument = Trim(line.substr(blank + 1));
    // One enclosing pair of quotes is dropped. The size test keeps a lone quote from counting as
    // both ends, and an empty pair leaves nothing, which is reported as a missing argument.
    if (argument->size() >= 2 && argument->front() == '"' && argument->back() == '"') {
        *argument = argument->substr(1, argument->size() - 2);
    }
    return !argument->empty();
}

struct IniText {
    std::string mDriverName;
    std::string mSymbolFile;
    bool mEnglish = false;
    // (symbol, is help, text) in file order.
    std::vector<std::tuple<std::string, bool, std::string>> mTexts;
};

DWORD ReadIni(const std::string& path, IniText* ini) {
    std::ifstream in(path);
    if (!in) {
        return ERROR_FILE_NOT_FOUND;
    }
    std::string section;
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line.compare(0, 2, "//") == 0 || line[0] == ';') {
            continue;
        }
        if (line.front() == '[') {
            // A lone "[" is refused here too, since its last character is not the closing bracket.
            if (line.back() != ']') {
                return ERROR_INVALID_DATA;
            }
            section = line.substr(1, line.size() - 2);
            continue;
        }
        // This applies in any section, including those whose contents are otherwise ignored. Only
        // the first "=" splits the line, so a text may contain more of them.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            return ERROR_INVALID_DATA;
        }
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        if (section == "info") {
            if (key == "drivername") {
                ini->mDriverName = value;
            } else if (key == "symbolfile") {
                ini->mSymbolFile = value;
            }
        } else if (section == "languages") {
            // Once 009 has been listed, later languages do not clear the flag.
            ini->mEnglish = ini->mEnglish || key == "009";
        } else if (section == "text") {
            static const std::string kName = "_009_NAME";
            static const std::string kHelp = "_009_HELP";
            // The key must be longer than the suffix, so the symbol is never empty.
            const bool isName = key.size() > kName.size() && key.compare(key.size() - kName.size(), kName.size(), kName) == 0;
            const bool isHelp = key.size() > kHelp.size() && key.compare(key.size() - kHelp.size(), kHelp.size(), kHelp) == 0;
            if (!isName && !isHelp) {
                return ERROR_INVALID_DATA;
            }
            // Cutting by the length of `kName` also serves help keys because both suffixes have
            // nine characters: "CPU_009_HELP" gives "CPU". A suffix of another length would need
            // its own cut.
            ini->mTexts.emplace_back(key.substr(0, key.size() - kName.size()), isHelp, value);
        }
    }
    // An empty [text] section passes here; the loader itself insists on at least one name.
    return ini->mDriverName.empty() || ini->mSymbolFile.empty() || !ini->mEnglish ? ERROR_INVALID_DATA
                                                                                     : ERROR_SUCCESS;
}

DWORD ReadSymbols(const std::string& path, std::map<std::string, DWORD>* symbols) {
    std::ifstream in(path);
    if (!in) {
        return ERROR_FILE_NOT_FOUND;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string directive, symbol, value;
        // Lines whose first word is not #define are skipped, comments and blank lines among them.
        if (!(words >> directive) || directive != "#define") {
            continue;
        }
        // Each #define needs a plain decimal value. An include guard without a value, a
        // hexadecimal number or one in parentheses makes the whole file invalid. A symbol defined
        // twice keeps its last value.
        if (!(words >> symbol >> value) || value.find_first_not_of("0123456789") != std::string::npos) {
            return ERROR_INVALID_DATA;
        }
        (*symbols)[symbol] = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
    }
    return symbols->empty() ? ERROR_INVALID_DATA : ERROR_SUCCESS;
}

// Asks for creation even when texts are only being removed, because a handle opened without it is
// read-only. The caller closes the key.
HKEY OpenEnglishTexts(HKEY perflibKey) { return OpenPerformanceRegistrySubKey(perflibKey, kPerflibEnglishSubKey, true); }

}  // namespace

const char* PerflibTextValueName(bool help) { return help ? "Help" : "Counter"; }

bool AppendPerflibTexts(HKEY perflibKey, bool help, const std::vector<std::pair<DWORD, WString>>& texts) {
    HKEY english = OpenEnglishTexts(perflibKey);
    if (english == nullptr) {
        return false;
    }
    std::u16string raw;
    // The result is not checked: a list that does not exist yet leaves `raw` empty, and the texts
    // then start a new one.
    ReadPerformanceMultiString(english, PerflibTextValueName(help), &raw);
    // Start on the list's final NUL.
    while (!raw.empty() && raw.back() == u'\0') {
        raw.pop_back();
    }
    // Puts back the terminator of the last existing text, which the loop above stripped with the
    // list's final NUL. An empty list gets none, as a leading NUL would count as an empty string
    // and turn indexes into texts.
    if (!raw.empty()) {
        raw += u'\0';
    }
    for (const auto& [index, text] : texts) {
        raw += DecimalW(index);
        raw += u'\0';
        raw += text;
        raw += u'\0';
    }
    // This second NUL in a row closes the multi-string.
    raw += u'\0';
    const bool written = WritePerformanceMultiString(english, PerflibTextValueName(help), raw);
    ClosePerformanceRegistryKey(english);
    return written;
}

bool RemovePerflibTexts(HKEY perflibKey, bool help, DWORD first, DWORD last) {
    // Zero stands for a bound the driver's key did not hold: the unloader starts its variables at
    // 0 and passes them on unread.
    if (first == 0 || last == 0) {
        return false;
    }
    HKEY english = OpenEnglishTexts(perflibKey);
    if (english == nullptr) {
        return false;
    }
    std::u16string raw;
    bool removed = false;
    if (ReadPerformanceMultiString(english, PerflibTextValueName(help), &raw)) {
        const std::size_t from = FindPair(raw, first);
        const std::size_t lastAt = FindPair(raw, last);
        // Everything between the two positions is erased, whatever its index, so `last` must not
        // come before `first` in the list.
        if (from != std::u16string::npos && lastAt != std::u16string::npos && lastAt >= from) {
            // In `raw`, the pair of `first` starts at `from` and the pair of
            // `last` at `lastAt`; step past that index and its text.
            std::size_t end = raw.find(u'\0', lastAt);
            // The first search stopped at the NUL after the index; this one finds the NUL after
            // the text, and the next line steps over it. For 2, System, 4, Memory, removing 4
            // gives `from` 9, then `end` 10, 17 and 18, which leaves the list's closing NUL in
            // place.
            end = end == std::u16string::npos ? raw.size() : raw.find(u'\0', end + 1);
            end = end == std::u16string::npos ? raw.size() : end + 1;
            raw.erase(from, end - from);
            // Restores the closing NUL if the stored list had lacked it. A list reduced to a
            // single NUL is left as it is.
            if (raw.empty() || raw.back() != u'\0' || (raw.size() >= 2 && raw[raw.size() - 2] != u'\0')) {
                raw += u'\0';
            }
            removed = WritePerformanceMultiString(english, PerflibTextValueName(help), raw);
        }
    }
    ClosePerformanceRegistryKey(english);
    return removed;
}

DWORD LoadPerfCounterTextStrings(const std::string& commandLine, const std::string& folder) {
    std::string file;
    if (!CommandArgument(commandLine, &file)) {
        return ERROR_INVALID_PARAMETER;
    }
    // A bare name is joined directly to `folder`, which must therefore end in a slash. An argument
    // containing a slash is used as it stands.
    const std::string path = file.find('/') == std::string::npos ? folder + file : file;
    IniText ini;
    DWORD error = ReadIni(path, &ini);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::map<std::string, DWORD> symbols;
    // The path is taken from the .ini file unchanged; `folder` is not applied to it. Both files
    // are read and checked before the registry is opened, so bad input changes nothing there.
    error = ReadSymbols(ini.mSymbolFile, &symbols);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::vector<std::pair<DWORD, WString>> names;
    std::vector<std::pair<DWORD, WString>> helps;
    for (const auto& [symbol, isHelp, text] : ini.mTexts) {
        const auto found = symbols.find(symbol);
        if (found == symbols.end()) {
            return ERROR_INVALID_DATA;
        }
        (isHelp ? helps : names).emplace_back(found->second, Utf8ToUtf16(text));
    }
    // Help texts are optional but names are not: `names.back()` below supplies the new end of the
    // table.
    if (names.empty()) {
        return ERROR_INVALID_DATA;
    }
    // Sorting by offset makes the last element the highest index, which becomes the new end, and
    // puts the pairs into the list in ascending order.
    const auto byOffset = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(names.begin(), names.end(), byOffset);
    std::stable_sort(helps.begin(), helps.end(), byOffset);

    HKEY perflib = OpenPerformanceRegistryKey(kPerflibKeyPath, true);
    HKEY driver = OpenPerformanceRegistryKey(ProductPerformanceKeyPath(ini.mDriverName), true);
    if (perflib == nullptr || driver == nullptr) {
        ClosePerformanceRegistryKey(perflib);
        ClosePerformanceRegistryKey(driver);
        return ERROR_REGISTRY_IO_FAILED;
    }
    // The starting values apply when the tables have no ends yet: counters then begin at 2 and
    // helps at 3, so with even offsets names stay even and helps odd. Offsets 0, 2 and 4 become 2,
    // 4 and 6, and the next driver's names start at 8.
    DWORD lastCounter = 0;
    DWORD lastHelp = 1;
    ReadPerformanceDword(perflib, "Last Counter", &lastCounter);
    ReadPerformanceDword(perflib, "Last Help", &lastHelp);
    const DWORD firstCounter = lastCounter + 2;
    const DWORD firstHelp = lastHelp + 2;
    for (auto& name : names) {
        name.first += firstCounter;
    }
    for (auto& help : helps) {
        help.first += firstHelp;
    }
    const DWORD newLastCounter = names.back().first;
    // Without help texts the table's end stays put, and the driver's First Help lies 2 above its
    // Last Help. Unloading then finds no such index and removes no help.
    const DWORD newLastHelp = helps.empty() ? lastHelp : helps.back().first;
    // The texts go in before the ends that cover them, and the driver's own values come last. The
    // first failed write skips all the later ones.
    bool ok = AppendPerflibTexts(perflib, false, names) && (helps.empty() || AppendPerflibTexts(perflib, true, helps));
    ok = ok && WritePerformanceDword(perflib, "Last Counter", newLastCounter) &&
         WritePerformanceDword(perflib, "Last Help", newLastHelp);
    // These are the values the unloader reads back. In the file name below, `rfind` returns npos
    // for a bare name, and npos + 1 wraps to 0, which keeps the whole name.
    ok = ok && WritePerformanceDword(driver, "First Counter", firstCounter) &&
         WritePerformanceDword(driver, "Last Counter", newLastCounter) &&
         WritePerformanceDword(driver, "First Help", firstHelp) &&
         WritePerformanceDword(driver, "Last Help", newLastHelp) &&
         WritePerformanceString(driver, "PerfIniFile", file.substr(file.rfind('/') + 1));
    ClosePerformanceRegistryKey(perflib);
    ClosePerformanceRegistryKey(driver);
    return ok ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

DWORD UnloadPerfCounterTextStrings(const std::string& commandLine) {
    std::string driverName;
    if (!CommandArgument(commandLine, &driverName)) {
        return ERROR_INVALID_PARAMETER;
    }
    // Opened without creation, so asking to unload an unknown driver does not leave a new key
    // behind.
    HKEY driver = OpenPerformanceRegistryKey(ProductPerformanceKeyPath(driverName), false);
    DWORD firstCounter = 0, lastCounter = 0, firstHelp = 0, lastHelp = 0;
    if (driver == nullptr || !ReadPerformanceDword(driver, "First Counter", &firstCounter) ||
        !ReadPerformanceDword(driver, "Last Counter", &lastCounter)) {
        ClosePerformanceRegistryKey(driver);
        return ERROR_FILE_NOT_FOUND;
    }
    // Missing help bounds are tolerated: they stay 0, and `RemovePerflibTexts` refuses them.
    ReadPerformanceDword(driver, "First Help", &firstHelp);
    ReadPerformanceDword(driver, "Last Help", &lastHelp);
    ClosePerformanceRegistryKey(driver);

    HKEY perflib = OpenPerformanceRegistryKey(kPerflibKeyPath, true);
    if (perflib == nullptr) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    // Both bounds must be present as indexes, so First Counter is found only if the driver had a
    // name at offset 0. The results are ignored, and the driver's values are deleted even when no
    // text was removed.
    RemovePerflibTexts(perflib, false, firstCounter, lastCounter);
    RemovePerflibTexts(perflib, true, firstHelp, lastHelp);
    DWORD tableLastCounter = 0;
    // The ends are lowered only when this driver's names are the last in the table; otherwise a
    // later driver's indexes would be handed out again. A driver holding 2 to 6 with the table
    // ending at 6 puts the end back to 0, so the next load starts at 2 again. The tests against 2
    // keep the subtractions from wrapping below zero.
    if (ReadPerformanceDword(perflib, "Last Counter", &tableLastCounter) && tableLastCounter == lastCounter &&
        firstCounter >= 2 && firstHelp >= 2) {
        WritePerformanceDword(perflib, "Last Counter", firstCounter - 2);
        WritePerformanceDword(perflib, "Last Help", firstHelp - 2);
    }
    ClosePerformanceRegistryKey(perflib);

    // Reopened with creation because the earlier handle was read-only and could not delete values.
    // Only the loader's five values go; the key itself stays.
    driver = OpenPerformanceRegistryKey(ProductPerformanceKeyPath(driverName), true);
    for (const char* name : {"First Counter", "Last Counter", "First Help", "Last Help", "PerfIniFile"}) {
        DeletePerformanceValue(driver, name);
    }
    ClosePerformanceRegistryKey(driver);
    return ERROR_SUCCESS;
}
