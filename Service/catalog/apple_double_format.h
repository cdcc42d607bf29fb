// The AppleDouble format of "._" companion files, as far as the server
// reads it: a 26-byte header (magic number, version, 16 filler bytes,
// entry count) followed by 12-byte entry descriptors (ID, offset from the
// start of the file, length). All numbers are big-endian on disk and in
// host order here. Pure parsing: no I/O, no logging.
#pragma once

#include "Common/byte_reader.h"
#include "platform/win_types.h"

#include <cstddef>
#include <vector>

constexpr DWORD kAppleDoubleMagic = 0x00051607;
constexpr DWORD kAppleSingleMagic = 0x00051600;
constexpr DWORD kAppleDoubleVersion = 0x00020000;
constexpr std::size_t kAppleDoubleHeaderSize = 26;
constexpr std::size_t kAppleDoubleEntryDescriptorSize = 12;

// The entries the server uses.
constexpr DWORD kAppleDoubleEntry_ResourceFork = 2;
constexpr DWORD kAppleDoubleEntry_FinderInfo = 9;  // 32 bytes

// The results of reading a companion, in the order of the checks.
enum AppleDoubleStatus : LONG {
    eAppleDoubleStatus_OK = 0,
    eAppleDoubleStatus_NoCompanion = 1,       // not found, path not found, delete pending
    eAppleDoubleStatus_AccessDenied = 2,
    eAppleDoubleStatus_HeaderUnreadable = 3,  // read error or fewer than 26 bytes
    eAppleDoubleStatus_WrongMagic = 4,
    eAppleDoubleStatus_WrongVersion = 5,
    eAppleDoubleStatus_EntriesUnreadable = 6,
    eAppleDoubleStatus_SharingViolation = 7,  // sharing or lock violation
    eAppleDoubleStatus_OpenFailed = 8,        // any other open error
};

struct AppleDoubleHeader {
    DWORD mMagic = 0;
    DWORD mVersion = 0;
    BYTE mFiller[16] = {};  // the "home file system"
    WORD mNumEntries = 0;
};

struct AppleDoubleEntry {
    DWORD mEntryID = 0;
    DWORD mOffset = 0;
    DWORD mLength = 0;
};

// The kAppleDoubleHeaderSize bytes at the reader's cursor; false (header
// unchanged) when fewer are left.
bool ParseAppleDoubleHeader(bytes::Reader& reader, AppleDoubleHeader* header);
// OK, WrongMagic or WrongVersion.
AppleDoubleStatus CheckAppleDoubleHeader(const AppleDoubleHeader& header);
// `count` descriptors at the reader's cursor; false when fewer are left.
bool ParseAppleDoubleEntries(bytes::Reader& reader, std::size_t count, std::vector<AppleDoubleEntry>* entries);
// Whether the entry's bytes lie within a file of `fileSize` bytes (offset
// plus length computed without overflow).
bool AppleDoubleEntryFits(const AppleDoubleEntry& entry, UINT64 fileSize);
