// Which characters a font can display: the coverage of the installed font
// that best matches a font name (the system's font matching may substitute
// a similar font for a name it does not have).
#pragma once

#include <bitset>
#include <string>

// One bit per UTF-16 unit of the Basic Multilingual Plane.
using FontCoverage = std::bitset<0x10000>;

// Fills `coverage` from the font matched for `fontName`; false (coverage
// empty) when no font could be matched or read, with `problem` saying why.
bool GetFontCoverage(const std::string& fontName, FontCoverage* coverage, std::string* matchedFont,
                     std::string* problem);
