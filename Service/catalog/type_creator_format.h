// The stored form of the extension to type/creator map, without any I/O:
// four-character codes and their registry text, the values of the
// Type_Creators and Extensions keys, and the extension of a file name.
//
// A type or creator code is a DWORD whose four bytes, in memory order, are
// the four characters ('TEXT' is the bytes T, E, X, T). Mac codes may hold
// any byte, so their registry text gives each byte the character of the
// Windows-1252 code page (the five bytes that page leaves undefined stand
// for themselves, U+0081 and so on): the stored text then reads the same
// here as in a table written on Windows, and every code comes back exactly.
// A code is written up to its first NUL byte; a shorter text is padded
// with NUL bytes when read.
//
// Type_Creators value, named by its decimal entry number (never 0): the
// entries "CREATOR=<creator>", "TYPE=<type>" and "Comment=<text>". They are
// found by prefix, without regard to case and in any order; the first of
// each counts and other entries are ignored. Extensions value, named by the
// extension without its period: the entry "ID=<entry number>".
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <string>
#include <string_view>
#include <vector>

// The code of four characters, e.g. MakeTypeCreatorCode("TEXT").
constexpr DWORD MakeTypeCreatorCode(const char (&text)[5]) {
    return static_cast<DWORD>(static_cast<BYTE>(text[0])) | (static_cast<DWORD>(static_cast<BYTE>(text[1])) << 8) |
           (static_cast<DWORD>(static_cast<BYTE>(text[2])) << 16) |
           (static_cast<DWORD>(static_cast<BYTE>(text[3])) << 24);
}

constexpr DWORD kDefaultFileType = MakeTypeCreatorCode("TEXT");
constexpr DWORD kDefaultFileCreator = MakeTypeCreatorCode("dosa");

// The registry text (UTF-8) of a code's bytes up to its first NUL.
std::string TypeCreatorCodeToRegistryText(DWORD code);
// The code of a registry text of at most four characters. False when the
// text is longer or holds a character that is no Windows-1252 byte.
bool TypeCreatorCodeFromRegistryText(std::string_view text, DWORD* code);

// Decimal entry numbers: value names of Type_Creators and the number after
// "ID=". Digits only, 1 to 2147483647.
bool ParseTypeCreatorEntryNumber(std::string_view text, LONG* number);
std::string FormatTypeCreatorEntryNumber(LONG number);

struct TypeCreatorEntry {
    LONG mNumber = 0;
    DWORD mType = 0;
    DWORD mCreator = 0;
    bool mHasComment = false;
    std::string mComment;  // UTF-8
};

// Reads the entries of a Type_Creators value into `entry` (all but
// mNumber). False, with `problem` saying why, when TYPE or CREATOR is
// missing or is not a code; a missing comment leaves mHasComment false.
bool ParseTypeCreatorValue(const std::vector<std::string>& entries, TypeCreatorEntry* entry,
                           std::string* problem);
// The multi-string of a Type_Creators value in memory form: CREATOR, TYPE
// and Comment entries, each followed by its NUL (the writer adds the final
// NUL). The comment is taken up to its first NUL.
std::string BuildTypeCreatorValue(DWORD type, DWORD creator, std::string_view comment);

// The entry number of an Extensions value's "ID=" entry (prefix without
// regard to case). False, with `problem` set, when there is none or its
// number is not an entry number.
bool ParseExtensionValue(const std::vector<std::string>& entries, LONG* number, std::string* problem);
// "ID=<number>" and its NUL, in memory form.
std::string BuildExtensionValue(LONG number);

// The extension of the last component of `fileName` (components end at a
// backslash or slash): the text after its last period. Empty when the
// component has no period or ends with one.
WString GetFileNameExtension(WStringView fileName);
