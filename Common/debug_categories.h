// The debug log's levels and categories.
//
// A category is a number from 2 to 78; each has a six-character label shown
// in log lines and, except the assertion category, a registry value name
// under which its threshold is stored and a description for the settings
// report. Category 1 is not a category of messages but the global level.
#pragma once

#include "platform/win_types.h"

#include <cstddef>

// Gives log messages a severity and a subject, both plain numbers, and ties each listed subject to
// its label, value name and description. One macro list is the source: the category enum here and,
// in the source file, the table rows and the label switch are expanded from it, so a new entry
// needs no second list. A value name leads through FindDebugCategoryRow to a row, whose category
// number indexes the per-category flags. Severity numbers rise from Spew to Fatal, so comparing
// two of them as numbers compares severity.
enum DebugLevel : LONG {
    // Not a severity: GetDebugLevelName returns GLOBAL_SETTING for it, without the padding to six
    // characters that the names of 1 to 6 have.
    eDebugLevel_GlobalSetting = 0,
    eDebugLevel_Spew = 1,
    eDebugLevel_Debug = 2,
    eDebugLevel_Info = 3,
    eDebugLevel_Warn = 4,
    eDebugLevel_Error = 5,
    eDebugLevel_Fatal = 6,
};

// X(number, label, registry value name, description) for every category
// with a registry value, in category-number order.
#define QVNT_DEBUG_CATEGORIES(X)                                                             \
    X(3, "FastB ", FastBuffer, "Fast Buffer Notifications")                                  \
    X(4, "AfpCo ", AfpCommands, "AFP Commands")                                              \
    X(5, "Sessi ", AfpSession, "AFP Sessions")                                               \
    X(6, "FilIO ", BasicFileIO, "Basic File IO operations")                                  \
    X(7, "Cycle ", SessionLifeCycle, "Session Life Cycle")                                   \
    X(8, "Logon ", LogonInfo, "Logon Information")                                           \
    X(9, "Perfo ", Performance, "Performance")                                               \
    X(10, "Volum ", AfpVolume, "AFP Volume")                                                 \
    X(11, "Vlist ", VolumeListing, "Volume Listing")                                         \
    X(12, "FFQLk ", ForkFlushQueueLocks, "ForkFlushing Queue Locks")                         \
    X(13, "SloFF ", SlowForkFlushQueueLocks, "Slow ForkFlushing Queue Locks")                \
    X(14, "DirCh ", DirectoryChanges, "Directory Changes")                                   \
    X(15, "CNode ", CatNodeEntry, "Cat Node Entry")                                          \
    X(16, "CName ", NodeNameMatching, "Node Name Matching")                                  \
    X(17, "NTNat ", NTNative, "NT Native API")                                               \
    X(18, "CHndl ", CloseHandle, "CloseHandle")                                              \
    X(19, "NTabl ", NodeTable, "Node Table")                                                 \
    X(20, "Admin ", Admin, "Administrator Connection")                                       \
    X(21, "CritS ", CriticalSectionMonitor, "Critical Section Monitor")                      \
    X(22, "DskDB ", DesktopDB, "Desktop Database")                                           \
    X(23, "CTree ", CTreeDB, "CTree Database")                                               \
    X(24, "Enume ", Enumerations, "Directory Enumerations")                                  \
    X(25, "AFork ", AfpFork, "AFP Fork")                                                     \
    X(26, "FkMap ", ForkIndexMap, "Fork Index Map")                                          \
    X(27, "IdMap ", IdIndexMap, "Mac ID Index Map")                                          \
    X(28, "Kerbe ", Kerberos, "Kerberos Authentication")                                     \
    X(29, "MacFi ", MacFile, "Macintosh File")                                               \
    X(30, "PPDpa ", PPDParser, "PPD Parser")                                                 \
    X(31, "VsskJ ", VessikJob, "Print Job")                                                  \
    X(32, "VsskQ ", VessikQueue, "Print Queue")                                              \
    X(33, "VsskS ", VessikSession, "Print Session")                                          \
    X(34, "VsskV ", VessikValidator, "Print Validation")                                     \
    X(35, "Accnt ", PrintAccounting, "Print Accounting")                                     \
    X(36, "StCNo ", StCNode, "Stack-based CNode")                                            \
    X(37, "STURO ", UseReadOnlyFileTemporarily, "Use Read Only File Temporarily")            \
    X(38, "AfpSe ", AfpSecurity, "AFP Security")                                             \
    X(39, "AfpAC ", AfpSecurityACL, "AFP Security ACL")                                      \
    X(40, "AUtil ", AfpUtil, "AFP Utilities")                                                \
    X(41, "ChSFM ", CheckForSFM, "Check For Services for Macintosh")                         \
    X(42, "CTWrp ", CtWrappers, "CTree Wrappers")                                            \
    X(43, "CTree ", CTree, "CTree")                                                          \
    X(44, "DHXua ", DHXuam, "Diffie-Hellman Exchange")                                       \
    X(45, "Guest ", Guest, "Guest Logon")                                                    \
    X(47, "LprDo ", LprDownload, "LPR Download")                                             \
    X(48, "Main  ", Main, "Main")                                                            \
    X(49, "NTLSA ", NTLSA, "NT Local Security Authority")                                    \
    X(50, "PapDo ", PapDownload, "PAP Download")                                             \
    X(51, "PUtil ", PrintUtil, "Print Utiliities")                                           \
    X(52, "PLogF ", PrintLogFormat, "Print Log Formatting")                                   \
    X(53, "PStrn ", PString, "Pascal Strings")                                               \
    X(54, "VsskO ", VessikOutput, "Vessik Output")                                           \
    X(55, "Servc ", Service, "Service Handling")                                             \
    X(56, "Setng ", Settings, "Settings")                                                    \
    X(57, "SLP   ", SLP, "Service Location Protocol")                                       \
    X(58, "SokUt ", SockUtil, "Socket Utility Functions")                                    \
    X(59, "TmpFi ", TempFile, "Temporary File Usage")                                        \
    X(60, "WinSp ", WinSpool, "Windows Spooling")                                            \
    X(61, "Drivr ", Driver, "Driver processing")                                             \
    X(62, "InstD ", InstDrv, "Install Driver")                                               \
    X(63, "CServ ", CindralServices, "Cindral Services")                                     \
    X(64, "Clust ", Cluster, "Cluster Monitoring")                                           \
    X(65, "AfpAT ", AfpSessionAT, "AfpSession AppleTalk")                                    \
    X(66, "Searc ", Search, "Search Indexing")                                               \
    X(67, "Bonjr ", Bonjour, "Bonjour Broadcasting")                                         \
    X(68, "ApplD ", AppleDouble, "AppleDouble (Dot Underscore)")                             \
    X(69, "WbSrv ", HTTPServer, "Embedded HTTP Server")                                      \
    X(70, "WbSes ", HTTPSession, "HTTP Session")                                             \
    X(71, "TMSV  ", TMSV, "Time Machine Support")                                            \
    X(72, "DirSv ", DirectoryServices, "Directory Services")                                 \
    X(73, "DFSSp ", DFSSupport, "DFS Support")                                               \
    X(74, "SPsrc ", SpotlightSearch, "Spotlight Search processing")                          \
    X(75, "WSrch ", WindowsSearch, "Windows Search processing")                              \
    X(76, "SPool ", SpotlightPool, "Spotlight Pool Object tracking")                         \
    X(77, "SPars ", SpotlightParse, "Spotlight Query parsing")                               \
    X(78, "SPses ", SpotlightSession, "Spotlight client session tracking")

// The numbers have a gap: 46 has no list entry, hence no enumerator and no row, and its label is
// the placeholder. Code that walks the numbers from 3 to 78 must allow for that.
enum DebugCategory : DWORD {
    // Has a hand-written row in the registry table but no list entry, so GetDebugCategoryLabel(1)
    // falls through to the placeholder.
    eDebugCategory_Global = 1,
    // The reverse of the global level: it has a hand-written label but no row, so no value name
    // leads to it.
    eDebugCategory_Assert = 2,
// Pastes the name onto the prefix: the entry X(3, "FastB ", FastBuffer, ...) becomes
// eDebugCategory_FastBuffer = 3. The preprocessor does not expand operands of # and ##, so a name
// such as CloseHandle stays as written even if a header defines a macro of that name.
#define QVNT_CATEGORY_ENUM(number, label, name, description) eDebugCategory_##name = number,
    // The same name token is also turned into the registry value name. Renaming an entry therefore
    // changes both its enumerator and the string that FindDebugCategoryRow matches, and a setting
    // stored under the old name is no longer found.
    QVNT_DEBUG_CATEGORIES(QVNT_CATEGORY_ENUM)
#undef QVNT_CATEGORY_ENUM
};

// Must stay one above the highest category number, since arrays are indexed by the number itself:
// 78 + 1 = 79. It is not derived from the list, so adding a category 79 means raising it to 80, or
// index 79 would lie past the end of gDebugCategorySetFromGlobal.
constexpr DWORD kDebugCategoryCount = 79;  // slots 0..78; 0 is unused

// One row of the registry table of categories. The global level's row
// (`!GlobalDebugLogging`) has category number 1.
struct DebugCategoryRegistryRow {
    // The member order matters: the rows are filled by position, with description first, then
    // value name, then number.
    const char* mDescription;
    // Unique without regard to case, because the lookup returns the first match and a later twin
    // would never be found. The global row's leading "!" cannot occur in an identifier, so no name
    // made from the list can equal it.
    const char* mValueName;
    // Use this, not the row's position, as the category number. With the global row at index 0 and
    // no row for 2 or 46, category 3 is at index 1, 45 at index 43 and 47 at index 44.
    DWORD mCategory;
};

// The global level's row followed by one row per category, in number order.
extern const DebugCategoryRegistryRow kDebugCategoryRegistryRows[];
// Counts the global row too: 1 + 75 list entries = 76. Other source files need it because the
// table is declared above without a size, so sizeof cannot be applied to it there.
extern const std::size_t kDebugCategoryRegistryRowCount;

// Per category: whether its threshold was last taken from the global level
// (the settings report marks such values). Indexed by category number.
extern bool gDebugCategorySetFromGlobal[kDebugCategoryCount];

// Accepts any LONG and never returns null; a value outside 0 to 6, such as 7 or -1, gives a string
// of question marks.
const char* GetDebugLevelName(LONG level);
// Never returns null. A label does not identify its category: 23 and 43 both give "CTree ", so
// keep the number wherever the two must be told apart.
const char* GetDebugCategoryLabel(DWORD category);
// The registry row of a value name, matched without regard to case; null
// when the name is not a category's.
const DebugCategoryRegistryRow* FindDebugCategoryRow(const char* valueName);
