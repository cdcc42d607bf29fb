// The AFP name fields of client requests: a Mac Roman Pascal string (AFP 2
// short and long names) or a UTF-8 name with a text-encoding hint and a
// 16-bit length (AFP 3). The readers turn them into the server's UTF-16
// form: Mac Roman through the Mac name tables, UTF-8 precomposed, and the
// characters NTFS forbids into their private-use forms.
//
// A request is outside input: every reader takes the end of the request
// and refuses a field that runs past it. A field holds either a single name
// (a volume, a user, the name of a new item), which may hold no NUL at all,
// or a pathname, whose components are separated by NUL bytes (two in a row
// go up a level): there each 0x00 byte stays a NUL separator and nothing
// else may decode to NUL (the over-long UTF-8 form C0 80 is refused), so
// that no component can end early or split once it is used as a path. On
// failure the cursor does not move and the name is left as it was. Log
// lines go to AfpUtil.
#pragma once

#include "Common/byte_reader.h"
#include "platform/text.h"
#include "platform/win_types.h"

// Name types of an AFP name field.
constexpr BYTE kAFPNameType_ShortName = 1;
constexpr BYTE kAFPNameType_LongName = 2;
constexpr BYTE kAFPNameType_UTF8Name = 3;
// The only text-encoding hint of a UTF-8 name field.
constexpr DWORD kAFPUTF8NameHint = 0x08000103;

// What a name field holds.
enum eAFPNameField {
    eAFPNameField_SingleName,  // one name: a NUL anywhere is refused
    eAFPNameField_Path,        // a pathname: NUL bytes separate its components
};

// Reads one name field of type `nameType` at `cursor` (before `end`) and
// moves the cursor past it. False: a type other than 1-3 (ERROR line), a
// UTF-8 field whose hint is not kAFPUTF8NameHint (no line), or what the two
// readers below refuse.
bool GetAFPName(BYTE nameType, const BYTE*& cursor, const BYTE* end, WString& name,
                eAFPNameField field = eAFPNameField_SingleName);

// A length byte and that many Mac Roman bytes; `name` is replaced. A
// trailing blank or period (of each component, in a path) becomes U+F028 /
// U+F029. False (WARN line) when the length byte or the bytes run past
// `end`, or a single name holds a NUL.
bool GetAFPMacRomanName(const BYTE*& cursor, const BYTE* end, WString& name,
                        eAFPNameField field = eAFPNameField_SingleName);

// A big-endian 16-bit length and that many UTF-8 bytes (the hint already
// read), appended to `name` precomposed and with the NTFS-illegal
// characters encoded (each component of a path on its own, its NUL
// separators kept). False (WARN line) when the field runs past `end`, the
// bytes are not UTF-8 (with a dump of the bytes), a single name holds a NUL
// or a path component holds the over-long NUL.
bool GetAFPUTF8Name(const BYTE*& cursor, const BYTE* end, WString& name,
                    eAFPNameField field = eAFPNameField_SingleName);

// The same over a request's reader: on success the reader moves past the
// field; on failure it is left exactly as it was (neither moved nor marked
// failed), so that the handler decides what the failure means.
bool GetAFPName(BYTE nameType, bytes::Reader& reader, WString& name,
                eAFPNameField field = eAFPNameField_SingleName);
bool GetAFPMacRomanName(bytes::Reader& reader, WString& name, eAFPNameField field = eAFPNameField_SingleName);
bool GetAFPUTF8Name(bytes::Reader& reader, WString& name, eAFPNameField field = eAFPNameField_SingleName);
