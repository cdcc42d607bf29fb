// What a spooled job needs besides its print data, kept in the stream
// "TNW_JobData" of its spool file so that the job survives a restart:
// the LPR control file, the data file name, the client's address, the
// queue's PPD path and whether it came over AppleTalk.
//
// Stream layout, no padding or lengths: control file + NUL, data file
// name + NUL, the 128-byte client address, PPD path + NUL, one AppleTalk
// byte (132 bytes at least). Log lines go to the category VessikQueue.
#pragma once

#include "platform/socket.h"
#include "platform/win_types.h"

#include <string>

class SpoolFile;

inline constexpr const char* kJobDataStreamName = "TNW_JobData";
constexpr std::size_t kJobDataAddressBytes = 128;
constexpr std::size_t kMinJobDataStreamBytes = 3 + kJobDataAddressBytes + 1;
static_assert(sizeof(SOCKADDR_STORAGE) == kJobDataAddressBytes);

struct JobData {
    std::string mControlFile;
    std::string mDataFileName;
    SOCKADDR_STORAGE mClientAddress{};
    std::string mPPDPath;
    BYTE mAppleTalk = 0;

    // The stream's bytes.
    std::string Serialize() const;
    // False (nothing changed) when the bytes do not hold a whole record;
    // bytes after the flag are ignored.
    bool Parse(const std::string& bytes);

    // Writes the stream once, right after the job was received; false
    // (logged) when it exists already or cannot be written: the job then
    // prints in this run but does not survive a restart.
    bool Save(SpoolFile& file) const;
    // Reads the stream; false (logged) when it is missing or invalid.
    bool Load(SpoolFile& file);
};
