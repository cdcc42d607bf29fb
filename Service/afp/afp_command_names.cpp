// The AFP command name table and the log text helpers.
#include "Service/afp/afp_command_names.h"

#include "Service/afp/AfpCommandTracker.h"
#include "Common/byte_reader.h"
#include "Common/debug_out.h"

#include <cstring>
#include <new>

namespace {

// Turns raw AFP values into text for log lines and puts the header of one request type into host
// byte order. Command names come from a sparse list that is spread once, on first use, into an
// array indexed by code, so that each lookup is a bounds check and one read. The other helpers
// share no state: they work on the caller's buffer or return a new one that the caller owns.
constexpr DWORD kCommandTableSize = AfpCommandTracker::sNumAfpCommands;

struct CommandName {
    BYTE mCode;
    const char* mName;
};

// The order of entries is free because each is placed by its code; if a code appeared twice, the
// later entry would win.
constexpr CommandName kCommandNames[] = {
    {1, "AFPByteRangeLock"},    {2, "AFPVolClose"},         {3, "AFPDirClose"},
    {4, "AFPForkClose"},        {5, "AFPCopyFile"},         {6, "AFPDirCreate"},
    {7, "AFPFileCreate"},       {8, "AFPDelete"},           {9, "AFPEnumerate"},
    {10, "AFPFlush"},           {11, "AFPForkFlush"},       {12, "AFPGetDirParms"},
    {13, "AFPGetFileParms"},    {14, "AFPGetForkParms"},    {15, "AFPGetSrvrInfo"},
    {16, "AFPGetSrvrParms"},    {17, "AFPGetVolParms"},     {18, "AFPLogin"},
    {19, "AFPContLogin"},       {20, "AFPLogout"},          {21, "AFPMapID"},
    {22, "AFPMapName"},         {23, "AFPMove"},            {24, "AFPOpenVol"},
    {25, "AFPOpenDir"},         {26, "AFPOpenFork"},        {27, "AFPRead"},
    {28, "AFPRename"},          {29, "AFPSetDirParms"},     {30, "AFPSetFileParms"},
    {31, "AFPSetForkParms"},    {32, "AFPSetVolParms"},     {33, "AFPWrite"},
    {34, "AFPGetFlDrParms"},    {35, "AFPSetFlDrParms"},    {36, "AFPChangePassword"},
    {37, "AFPGetUserInfo"},     {38, "AFPGetSrvrMsg"},      {39, "AFPCreateID"},
    {40, "AFPDeleteID"},        {41, "AFPResolveID"},       {42, "AFPExchangeFiles"},
    {43, "AFPCatSearch"},       {48, "AFPDTOpen"},          {49, "AFPDTClose"},
    {51, "AFPGetIcon"},         {52, "AFPGetIconInfo"},     {53, "AFPAddAPPL"},
    {54, "AFPRemoveAPPL"},      {55, "AFPGetAPPL"},         {56, "AFPAddComment"},
    {57, "AFPRemoveComment"},   {58, "AFPGetComment"},      {59, "AFPByteRangeLockExt"},
    {60, "AFPReadExt"},         {61, "AFPWriteExt"},        {62, "AFPGetAuthMethod"},
    {63, "AFPLoginExt"},        {64, "AFPGetSessionToken"}, {65, "AFPDisconnectOldSession"},
    {66, "AFPEnumerateExt"},    {67, "AFPCatSearchExt"},    {68, "AFPEnumerateExt2"},
    {69, "AFPGetExtAttr"},      {70, "AFPSetExtAttr"},      {71, "AFPRemoveExtAttr"},
    {72, "AFPListExtAttr"},     {76, "AFPSpotlight"},       {78, "AFPDiskFlush"},
    {79, "AFPDiskFlush79"},     {122, "AFPZzzz"},           {192, "AFPAddIcon"},
};

struct CommandNameTable {
    const char* mNames[kCommandTableSize];
    // The defaults go in first, so a code the list skips, such as 44, still yields printable text
    // and never a null pointer.
    CommandNameTable() {
        for (const char*& name : mNames) {
            name = "unknown";
        }
        for (const CommandName& entry : kCommandNames) {
            mNames[entry.mCode] = entry.mName;
        }
    }
};

const CommandNameTable& CommandNames() {
    // A function-local static is built by the first caller, and the language makes other threads
    // wait until it is complete.
    static const CommandNameTable sTable;
    return sTable;
}

}  // namespace

const char* GetAFPCommandName(DWORD command) {
    if (command >= kCommandTableSize) {
        ASSERT_LOG(command < AfpCommandTracker::sNumAfpCommands);
        return "unknown";
    }
    return CommandNames().mNames[command];
}

std::unique_ptr<char[]> MakePrintablePString(const BYTE* pascalString) {
    // The length byte is trusted as it stands, so the caller must make sure that this many bytes
    // follow it.
    const std::size_t length = pascalString[0];
    // The longest escape is a backslash and two digits, three characters for one byte, so four per
    // byte plus the NUL always suffices: at most 255 * 4 + 1 = 1021.
    std::unique_ptr<char[]> text(new (std::nothrow) char[length * 4 + 1]);
    if (!text) {
        return text;
    }
    char* out = text.get();
    for (std::size_t i = 1; i <= length; ++i) {
        const BYTE c = pascalString[i];
        if (c == '\r' || c == '\n' || c == '\t') {
            *out++ = '\\';
            *out++ = c == '\r' ? 'r' : c == '\n' ? 'n' : 't';
        } else if (c < 32) {
            *out++ = '\\';
            // The tens digit is written only when there is one: byte 27 becomes \27 and byte 5
            // becomes \5.
            if (c >= 10) {
                *out++ = static_cast<char>('0' + c / 10);
            }
            *out++ = static_cast<char>('0' + c % 10);
        } else {
            *out++ = static_cast<char>(c);
        }
    }
    *out = '\0';
    return text;
}

char* FourCCToText(DWORD code, char text[5]) {
    // Shifting from the low end makes the result independent of host byte order: 0x54584554 gives
    // 54 45 58 54, which reads "TEXT".
    for (int i = 0; i < 4; ++i) {
        text[i] = static_cast<char>((code >> (8 * i)) & 0xFF);
    }
    text[4] = '\0';
    return text;
}

bool SpotlightRequestToHostOrder(BYTE* payload, std::size_t length) {
    // The last field starts at 12 and is four bytes long, hence the minimum of 16.
    if (length < 16) {
        return false;
    }
    const WORD field2 = bytes::LoadU16BE(payload + 2);
    // The value is written back over its own bytes, so run this once per payload: on a
    // little-endian host a second call would swap the fields back. memcpy is used because payload
    // + 2 need not be aligned.
    std::memcpy(payload + 2, &field2, sizeof field2);
    for (std::size_t offset : {4u, 8u, 12u}) {
        const DWORD value = bytes::LoadU32BE(payload + offset);
        std::memcpy(payload + offset, &value, sizeof value);
    }
    return true;
}
