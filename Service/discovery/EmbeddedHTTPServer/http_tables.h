// The HTTP server's fixed tables: status texts by code, content types by
// file extension (extended at start from the settings) and the request
// paths and file names the dispatcher knows.
//
// The content-type table is process-wide and guarded by its own lock: a
// start after a port change may extend it while sessions read it.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <string>

// The status text of a code: "OK", "Temporary Redirect", "Resource Not
// Found", "Empty"; null for any other code.
const char* GetHTTPStatusText(LONG code);

// The content type of an extension (without its dot, compared exactly);
// false when the table does not hold it.
bool LookupContentType(const WString& extension, std::string* type);
// IsSupportedExtension: the table holds the extension.
bool IsSupportedExtension(const WString& extension);
// Adds an extension and its type; an extension already present keeps its
// first type (false).
bool AddContentType(const WString& extension, const std::string& type);
// Back to the built-in entries (tests).
void ResetContentTypesToBuiltIn();

// The request paths of the dispatcher and the files they name.
inline constexpr const char* kServerListPath = "/ServerList.xml";
inline constexpr const char* kWidgetDownloadPath = "/Pebblet.wdgt.zip";
inline constexpr const char* kPrintQueueListPath = "/PrintQueueList.xml";
inline constexpr const char* kMasterServerListPath = "/MasterServerList.xml";
inline constexpr const char* kGetPPDPath = "/GetPPD";
inline constexpr const char* kDFSPath = "/DFSPath";
inline constexpr const char* kWidgetFileName = "Pebblet.wdgt.zip";
inline constexpr const char* kMasterServerListFileName = "MasterServerList.xml";
inline constexpr const char16_t* kIndexFileName = u"index.html";

// The versions the discovery documents carry.
inline constexpr const char16_t* kServerListVersion = u"1.0";
inline constexpr const char16_t* kMinimumClientVersion = u"2.0.0";
