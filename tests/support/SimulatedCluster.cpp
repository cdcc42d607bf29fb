// A failover cluster described by a file, so that the tests can take every
// cluster path of the server on a machine that is no cluster node.
//
// The file is INI-like UTF-8 text. Blank lines and lines starting with ';'
// or '#' are ignored; a section is "[kind name]", every other line
// "key = value". Names are compared without regard to case.
//
//   [host]                        this machine
//   computer name = VSRV1         what GetComputerNameW answers (default: the host's name)
//   physical name = NODE1         the physical NetBIOS name (default: the host's name)
//
//   [cluster]                     without it the host is no cluster node
//   name = QCLUSTER
//   version = 6.1.7601            major.minor.build
//   vendor = ...                  service pack = ...
//
//   [node NODE1]                  one section per node, in enumeration order
//
//   [group Files Group]           one per group
//
//   [resource Files Service]      one per resource, in enumeration order
//   type = Generic Service
//   group = Files Group
//   state = online                online, offline, failed, online pending, offline pending,
//                                 pending, initializing, inherited, unknown, or a number
//   owner = NODE1
//   possible owners = NODE1, NODE2
//   depends on = Files Name, Files IP
//   checkpoint = SYSTEM\CurrentControlSet\Services\Files\QVNTID    (repeatable)
//   sz ServiceName = Files        a private string property
//   dword UseNetworkName = 1      a private DWORD property (decimal or 0x...)
//
// Any section but [node] may also hold "fail <what> = <error>": the call or
// control code named (OpenCluster, GetClusterInformation, ClusterEnum,
// ClusterResourceEnum, ClusterGroupEnum, GetClusterResourceState,
// GetComputerNameW, GetComputerNameExW, or a CLUSCTL_ name) answers that
// Windows error. ERROR_MORE_DATA then asks for more room on every call;
// ERROR_RESOURCE_PROPERTIES_STORED is answered after the control was done.
#include "tests/support/SimulatedCluster.h"

#include "platform/files.h"
#include "platform/paths.h"

#include "platform/last_error.h"
#include "platform/system_info.h"
#include "platform/win_errors.h"
#include "tests/support/TempRoot.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

// These handle types are completed at global scope because a struct of the same name inside the
// unnamed namespace would be a different type from the one the back end's signatures use. A
// cluster handle carries no data; only its address counts, as the key that Live looks up.
struct HCLUSTER__ {};
struct HNODE__ {
    // Position in mNodes, fixed when the handle is opened. An index is enough because the node,
    // group and resource vectors grow only during Load, so it keeps naming the same entry for as
    // long as the back end lives.
    std::size_t mIndex = 0;
};
struct HGROUP__ {
    std::size_t mIndex = 0;
};
struct HRESOURCE__ {
    std::size_t mIndex = 0;
};
// An enumeration is a snapshot: the open call copies the matching names and their type flags here,
// and Enumerate then answers by index. The failures are not copied but pointed to in the model, so
// the Group, Resource or cluster map they belong to must not move while the handle is open.
struct EnumerationItems {
    std::vector<std::pair<DWORD, WString>> mItems;
    const std::map<std::string, DWORD>* mFailures = nullptr;
};
// Enumerate receives these as EnumerationItems pointers, while Track stored the address of the
// derived object. The lookup works because the single base sits at the start of the object; adding
// another base in front of it or a virtual function could change that address and make live
// handles look closed.
struct HCLUSENUM__ : EnumerationItems {};
struct HGROUPENUM__ : EnumerationItems {};
struct HRESENUM__ : EnumerationItems {};

namespace {

// One private property of a group or resource. mIsDword decides which of mDword and mText counts;
// the other keeps its default.
struct Property {
    WString mName;
    bool mIsDword = false;
    DWORD mDword = 0;
    WString mText;
};

using Failures = std::map<std::string, DWORD>;  // upper-case call or control name -> error

struct Node {
    WString mName;
};

struct Group {
    WString mName;
    std::vector<Property> mProperties;
    Failures mFailures;
};

// Group, owner, dependencies and possible owners are held as the names written in the file. Load
// does not check that they exist, so a test can describe a dangling dependency; the lookup methods
// meet it later.
struct Resource {
    WString mName;
    WString mType;
    WString mGroup;
    WString mOwner;
    // A resource section without a state line counts as offline.
    int mState = ClusterResourceOffline;
    std::vector<WString> mPossibleOwners;
    std::vector<WString> mDependencies;
    std::vector<WString> mCheckpoints;
    std::vector<Property> mProperties;
    Failures mFailures;
};

// Maps the control names that a "fail" line may use to their codes. ControlFailure walks it
// backwards from code to name, so a control missing here can be named in the file without any
// effect: a new case in one of the control methods needs an entry here too.
const std::map<std::string, DWORD>& ControlCodesByName() {
    static const std::map<std::string, DWORD> sCodes = {
        {"CLUSCTL_RESOURCE_GET_CHARACTERISTICS", CLUSCTL_RESOURCE_GET_CHARACTERISTICS},
        {"CLUSCTL_RESOURCE_GET_NAME", CLUSCTL_RESOURCE_GET_NAME},
        {"CLUSCTL_RESOURCE_GET_RESOURCE_TYPE", CLUSCTL_RESOURCE_GET_RESOURCE_TYPE},
        {"CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES", CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES},
        {"CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT", CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT},
        {"CLUSCTL_RESOURCE_DELETE_REGISTRY_CHECKPOINT", CLUSCTL_RESOURCE_DELETE_REGISTRY_CHECKPOINT},
        {"CLUSCTL_RESOURCE_GET_REGISTRY_CHECKPOINTS", CLUSCTL_RESOURCE_GET_REGISTRY_CHECKPOINTS},
        {"CLUSCTL_GROUP_GET_NAME", CLUSCTL_GROUP_GET_NAME},
        {"CLUSCTL_GROUP_GET_PRIVATE_PROPERTIES", CLUSCTL_GROUP_GET_PRIVATE_PROPERTIES},
        {"CLUSCTL_NODE_GET_NAME", CLUSCTL_NODE_GET_NAME},
    };
    return sCodes;
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched. Kinds, keys and failure names are all stored and compared in this form.
std::string Upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return text;
}

std::string Trim(const std::string& text) {
    // The carriage return is among the stripped characters so that a file with CRLF line ends
    // reads the same where the stream leaves the "\r" in the line. For " ab " first is 1 and the
    // last hit is 2, which gives a length of 2 - 1 + 1 = 2.
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::vector<WString> SplitList(const std::string& text) {
    std::vector<WString> items;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        item = Trim(item);
        // Empty items are dropped, so "NODE1,, NODE2," gives two names and an empty value gives an
        // empty list.
        if (!item.empty()) {
            items.push_back(Utf8ToUtf16(item));
        }
    }
    return items;
}

// Base 0 lets the prefix choose the radix: "10" is 10, "0x10" is 16 and "010" is 8. The whole text
// must be consumed, so "5 apples" is refused; *value may have been written even then, so callers
// use it only after true.
bool ParseNumber(const std::string& text, long long* value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    *value = std::strtoll(text.c_str(), &end, 0);
    return end != nullptr && *end == '\0';
}

bool ParseState(const std::string& text, int* state) {
    static const std::map<std::string, int> sNames = {
        {"UNKNOWN", ClusterResourceStateUnknown}, {"INHERITED", ClusterResourceInherited},
        {"INITIALIZING", ClusterResourceInitializing}, {"ONLINE", ClusterResourceOnline},
        {"OFFLINE", ClusterResourceOffline}, {"FAILED", ClusterResourceFailed},
        {"PENDING", ClusterResourcePending}, {"ONLINE PENDING", ClusterResourceOnlinePending},
        {"OFFLINE PENDING", ClusterResourceOfflinePending},
    };
    // Names are tried before numbers, so a number is needed only for a state that has no name
    // here. The number is not checked against the known states, which lets a test feed the server
    // a state it does not expect.
    auto found = sNames.find(Upper(text));
    if (found != sNames.end()) {
        *state = found->second;
        return true;
    }
    long long number = 0;
    if (!ParseNumber(text, &number)) {
        return false;
    }
    *state = static_cast<int>(number);
    return true;
}

// Copies a name into a caller's buffer of `*chars` characters.
DWORD CopyName(const WString& name, char16_t* buffer, DWORD* chars) {
    // The count follows the cluster API: on entry it includes room for the NUL, on return it does
    // not. "NODE1" needs *chars to be at least 6; with 5 the answer is ERROR_MORE_DATA and *chars
    // is 5, so the caller must add one before it tries again. A null buffer is a plain question
    // for the length and gets the same answer.
    if (chars == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (buffer == nullptr || name.size() + 1 > *chars) {
        *chars = static_cast<DWORD>(name.size());
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    *chars = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Control output: `bytes` into the caller's buffer, or the size needed.
DWORD CopyOutput(const std::string& bytes, void* out, DWORD outSize, DWORD* bytesReturned) {
    // The size is reported before the fit is checked, because a caller whose buffer is too small
    // learns from it how much to allocate. Empty output succeeds even with a null buffer.
    if (bytesReturned != nullptr) {
        *bytesReturned = static_cast<DWORD>(bytes.size());
    }
    if (bytes.size() > outSize || (out == nullptr && !bytes.empty())) {
        return ERROR_MORE_DATA;
    }
    if (!bytes.empty()) {
        std::memcpy(out, bytes.data(), bytes.size());
    }
    return ERROR_SUCCESS;
}

// The terminating NUL is part of the bytes, since the name controls hand out terminated strings:
// "AB" becomes 6 bytes, not 4. The result is a byte container, not text.
std::string WideBytes(const WString& text) {
    return std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(char16_t));
}

// The list is rebuilt from the model on each request, with the properties in the order of their
// lines in the file.
std::string PropertyListBytes(const std::vector<Property>& properties) {
    ClusterPropertyListBuilder builder;
    for (const Property& property : properties) {
        if (property.mIsDword) {
            builder.AddDword(property.mName, property.mDword);
        } else {
            builder.AddSz(property.mName, property.mText);
        }
    }
    return builder.Bytes();
}

// The NUL-terminated wide text of a control's input; false when it is not one.
bool InputText(const void* in, DWORD inSize, WString* text) {
    // Sizes are in bytes, so an odd one cannot be UTF-16 text, and fewer than two bytes cannot
    // even hold the terminator.
    if (in == nullptr || inSize < 2 || inSize % 2 != 0) {
        return false;
    }
    WString raw(inSize / 2, u'\0');
    // The bytes are copied into a string of their own first, which avoids reading the caller's
    // pointer as char16_t when it may not be aligned for it.
    std::memcpy(raw.data(), in, inSize);
    const std::size_t end = raw.find(u'\0');
    // The NUL must lie within inSize, and an empty text is refused as well. Whatever follows the
    // first NUL is ignored, so the input may be longer than the string.
    if (end == WString::npos || end == 0) {
        return false;
    }
    raw.resize(end);
    *text = raw;
    return true;
}

// The model is filled once by Load; after that only the checkpoints and the set of open handles
// change, both under mMutex. The mutex is not recursive, so Track, Live and the Find methods do
// not lock: the public method that calls them already holds it. CloseHandle does lock, and so must
// not be called from a method that holds the mutex.
class SimulatedCluster : public ClusterBackend {
public:
    // Handles still open when the back end goes (a test that rereads the
    // file) are released with it.
    ~SimulatedCluster() override {
        // The releases only delete their own handle object and do not touch mHandles, so the map
        // can be walked while they run.
        for (auto& entry : mHandles) {
            entry.second();
        }
    }

    bool Load(const std::string& path, std::string* problem);

    HCLUSTER OpenCluster(const char16_t* clusterName) override;
    BOOL CloseCluster(HCLUSTER cluster) override;
    DWORD GetClusterInformation(HCLUSTER cluster, char16_t* name, DWORD* nameChars,
                                CLUSTERVERSIONINFO* info) override;
    HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type) override;
    // The call name given to Enumerate has to be in upper case, because ApplyCommon stores the
    // names from "fail" lines that way and the lookup is exact.
    DWORD ClusterEnum(HCLUSENUM enumeration, DWORD index, DWORD* type, char16_t* name, DWORD* nameChars) override {
        return Enumerate(enumeration, "CLUSTERENUM", index, type, name, nameChars);
    }
    DWORD ClusterCloseEnum(HCLUSENUM enumeration) override { return CloseHandle(enumeration); }
    HRESENUM ClusterResourceOpenEnum(HRESOURCE resource, DWORD type) override;
    DWORD ClusterResourceEnum(HRESENUM enumeration, DWORD index, DWORD* type, char16_t* name,
                              DWORD* nameChars) override {
        return Enumerate(enumeration, "CLUSTERRESOURCEENUM", index, type, name, nameChars);
    }
    DWORD ClusterResourceCloseEnum(HRESENUM enumeration) override { return CloseHandle(enumeration); }
    HGROUPENUM ClusterGroupOpenEnum(HGROUP group, DWORD type) override;
    DWORD ClusterGroupEnum(HGROUPENUM enumeration, DWORD index, DWORD* type, char16_t* name,
                           DWORD* nameChars) override {
        return Enumerate(enumeration, "CLUSTERGROUPENUM", index, type, name, nameChars);
    }
    DWORD ClusterGroupCloseEnum(HGROUPENUM enumeration) override { return CloseHandle(enumeration); }

    HRESOURCE OpenClusterResource(HCLUSTER cluster, const char16_t* name) override;
    // CloseHandle gives a Windows error code, while this call gives a BOOL, hence the comparison.
    // The enumeration closers pass the code on unchanged.
    BOOL CloseClusterResource(HRESOURCE resource) override { return CloseHandle(resource) == ERROR_SUCCESS; }
    HGROUP OpenClusterGroup(HCLUSTER cluster, const char16_t* name) override;
    BOOL CloseClusterGroup(HGROUP group) override { return CloseHandle(group) == ERROR_SUCCESS; }
    HNODE OpenClusterNode(HCLUSTER cluster, const char16_t* name) override;
    BOOL CloseClusterNode(HNODE node) override { return CloseHandle(node) == ERROR_SUCCESS; }

    DWORD ClusterResourceControl(HRESOURCE resource, HNODE node, DWORD code, const void* in, DWORD inSize,
                                 void* out, DWORD outSize, DWORD* bytesReturned) override;
    DWORD ClusterGroupControl(HGROUP group, HNODE node, DWORD code, const void* in, DWORD inSize, void* out,
                              DWORD outSize, DWORD* bytesReturned) override;
    DWORD ClusterNodeControl(HNODE node, HNODE hostNode, DWORD code, const void* in, DWORD inSize, void* out,
                             DWORD outSize, DWORD* bytesReturned) override;
    int GetClusterResourceState(HRESOURCE resource, char16_t* node, DWORD* nodeChars, char16_t* group,
                                DWORD* groupChars) override;
    HRESOURCE ResUtilGetResourceDependencyByName(HCLUSTER cluster, HRESOURCE resource, const char16_t* type,
                                                 BOOL recurse) override;
    DWORD GetComputerName(WString* name) override { return HostName("GETCOMPUTERNAMEW", mComputerName, name); }
    DWORD GetPhysicalComputerName(WString* name) override {
        return HostName("GETCOMPUTERNAMEEXW", mPhysicalName, name);
    }

private:
    // Registers a new handle and passes it on; the caller must hold mMutex. The lambda captures
    // the typed pointer, so the map can hold handles of every kind under a void pointer and still
    // delete each one as its real type.
    template <typename Handle>
    Handle* Track(Handle* handle) {
        mHandles[handle] = [handle] { delete handle; };
        return handle;
    }
    // Compares addresses without reading through the pointer, so a stale or made-up handle can be
    // turned down before anything dereferences it. Methods therefore call this before they use
    // mIndex.
    bool Live(const void* handle) const { return handle != nullptr && mHandles.count(handle) != 0; }
    DWORD CloseHandle(const void* handle) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = handle != nullptr ? mHandles.find(handle) : mHandles.end();
        if (found == mHandles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return ERROR_INVALID_HANDLE;
        }
        // The release is copied out first because erase destroys the map's own copy. The entry is
        // gone before the object is deleted, so a second close of the same handle finds nothing
        // and answers ERROR_INVALID_HANDLE.
        const std::function<void()> release = found->second;
        mHandles.erase(found);
        release();
        return ERROR_SUCCESS;
    }
    // Looks up a failure that the file asks for. *error is written only when there is one, so a
    // caller's initial ERROR_SUCCESS survives a false return.
    static bool Failure(const Failures& failures, const std::string& what, DWORD* error) {
        auto found = failures.find(what);
        if (found == failures.end()) {
            return false;
        }
        *error = found->second;
        return true;
    }
    static bool ControlFailure(const Failures& failures, DWORD code, DWORD* error) {
        // Failures are keyed by name but the caller has only the code, so every known name with
        // that code is tried until one has a failure set.
        for (const auto& [name, value] : ControlCodesByName()) {
            if (value == code && Failure(failures, name, error)) {
                return true;
            }
        }
        return false;
    }
    DWORD Enumerate(EnumerationItems* enumeration, const char* call, DWORD index, DWORD* type, char16_t* name,
                    DWORD* nameChars);
    DWORD HostName(const char* call, const WString& configured, WString* name) const;
    std::ptrdiff_t FindResource(const WString& name) const;
    std::ptrdiff_t FindGroup(const WString& name) const;
    std::ptrdiff_t FindNode(const WString& name) const;
    bool ApplyLine(const std::string& kind, const std::string& key, const std::string& value, std::string* problem);
    bool ApplyCommon(Failures* failures, std::vector<Property>* properties, const std::string& key,
                     const std::string& value, bool* handled, std::string* problem);

    mutable std::mutex mMutex;  // guards the model's checkpoints and the handle set
    // The void pointer key lets one map serve all handle types, and the map owns the objects
    // behind them.
    std::map<const void*, std::function<void()>> mHandles;  // open handle -> its release
    // Set by the mere presence of a [cluster] section, even an empty one. Without it OpenCluster
    // fails, and no other handle can be opened either.
    bool mIsCluster = false;
    WString mClusterName;
    CLUSTERVERSIONINFO mVersion;
    WString mComputerName;
    WString mPhysicalName;
    Failures mHostFailures;
    Failures mClusterFailures;
    std::vector<Node> mNodes;
    std::vector<Group> mGroups;
    std::vector<Resource> mResources;
};

// Takes the keys that several section kinds share. There are three outcomes: false with *problem
// set for a bad value, true with *handled true when the key was used, and true with *handled false
// when the key is not one of these and the caller must look at it itself.
bool SimulatedCluster::ApplyCommon(Failures* failures, std::vector<Property>* properties, const std::string& key,
                                   const std::string& value, bool* handled, std::string* problem) {
    *handled = true;
    const std::string upper = Upper(key);
    long long number = 0;
    if (upper.rfind("FAIL ", 0) == 0) {
        if (!ParseNumber(value, &number)) {
            *problem = "the error of '" + key + "' is not a number";
            return false;
        }
        (*failures)[Upper(Trim(key.substr(5)))] = static_cast<DWORD>(number);
        return true;
    }
    // Host and cluster pass null because they have no properties; an "sz" or "dword" key there is
    // left unhandled and ends as an unknown key.
    if (properties != nullptr && (upper.rfind("SZ ", 0) == 0 || upper.rfind("DWORD ", 0) == 0)) {
        Property property;
        property.mIsDword = upper[0] == 'D';
        // The prefix is cut from the original key rather than the upper-case copy, so the property
        // name keeps the case written in the file. The lengths 6 and 3 are those of "DWORD " and
        // "SZ ".
        property.mName = Utf8ToUtf16(Trim(key.substr(property.mIsDword ? 6 : 3)));
        if (property.mIsDword) {
            if (!ParseNumber(value, &number)) {
                *problem = "the value of '" + key + "' is not a number";
                return false;
            }
            // The conversion keeps the low 32 bits, so -1 becomes 0xFFFFFFFF.
            property.mDword = static_cast<DWORD>(number);
        } else {
            property.mText = Utf8ToUtf16(value);
        }
        properties->push_back(property);
        return true;
    }
    *handled = false;
    return true;
}

// Applies one "key = value" line to the section being read. Each branch offers the key to
// ApplyCommon first and then tries the section's own keys; one that nobody takes falls to the end
// and is reported, so a misspelt key stops the load instead of being ignored.
bool SimulatedCluster::ApplyLine(const std::string& kind, const std::string& key, const std::string& value,
                                 std::string* problem) {
    const std::string upper = Upper(key);
    bool handled = false;
    if (kind == "HOST") {
        if (!ApplyCommon(&mHostFailures, nullptr, key, value, &handled, problem)) {
            return false;
        }
        if (handled) {
            return true;
        }
        if (upper == "COMPUTER NAME") {
            mComputerName = Utf8ToUtf16(value);
            return true;
        }
        if (upper == "PHYSICAL NAME") {
            mPhysicalName = Utf8ToUtf16(value);
            return true;
        }
    } else if (kind == "CLUSTER") {
        if (!ApplyCommon(&mClusterFailures, nullptr, key, value, &handled, problem)) {
            return false;
        }
        if (handled) {
            return true;
        }
        if (upper == "NAME") {
            mClusterName = Utf8ToUtf16(value);
            return true;
        }
        if (upper == "VERSION") {
            // Only the first number is required, and the parts left out stay zero: "6.1" gives 6,
            // 1 and 0.
            unsigned major = 0, minor = 0, build = 0;
            if (std::sscanf(value.c_str(), "%u.%u.%u", &major, &minor, &build) < 1) {
                *problem = "the version is not major.minor.build";
                return false;
            }
            mVersion.MajorVersion = static_cast<WORD>(major);
            mVersion.MinorVersion = static_cast<WORD>(minor);
            mVersion.BuildNumber = static_cast<WORD>(build);
            return true;
        }
        if (upper == "VENDOR" || upper == "SERVICE PACK") {
            // Cut to 63 characters so that the text and its NUL fit the 64-character fields of the
            // version structure. Without the cut, a long value would make the copy below write
            // past the field.
            const WString text = Utf8ToUtf16(value).substr(0, 63);
            char16_t* target = upper == "VENDOR" ? mVersion.szVendorId : mVersion.szCSDVersion;
            std::memcpy(target, text.c_str(), (text.size() + 1) * sizeof(char16_t));
            return true;
        }
    } else if (kind == "GROUP") {
        // A key line belongs to the latest section. back() is valid because Load sets the kind to
        // GROUP only in the step that also appends a group, and gives up the load if the name is
        // missing. The same holds for resources below.
        Group& group = mGroups.back();
        if (!ApplyCommon(&group.mFailures, &group.mProperties, key, value, &handled, problem)) {
            return false;
        }
        if (handled) {
            return true;
        }
    } else if (kind == "RESOURCE") {
        Resource& resource = mResources.back();
        if (!ApplyCommon(&resource.mFailures, &resource.mProperties, key, value, &handled, problem)) {
            return false;
        }
        if (handled) {
            return true;
        }
        if (upper == "TYPE") {
            resource.mType = Utf8ToUtf16(value);
            return true;
        }
        if (upper == "GROUP") {
            resource.mGroup = Utf8ToUtf16(value);
            return true;
        }
        if (upper == "OWNER") {
            resource.mOwner = Utf8ToUtf16(value);
            return true;
        }
        if (upper == "STATE") {
            if (!ParseState(value, &resource.mState)) {
                *problem = "unknown state '" + value + "'";
                return false;
            }
            return true;
        }
        if (upper == "POSSIBLE OWNERS") {
            // A second list line replaces the first, unlike checkpoint lines, which add up.
            resource.mPossibleOwners = SplitList(value);
            return true;
        }
        if (upper == "DEPENDS ON") {
            resource.mDependencies = SplitList(value);
            return true;
        }
        if (upper == "CHECKPOINT") {
            resource.mCheckpoints.push_back(Utf8ToUtf16(value));
            return true;
        }
    }
    *problem = "unknown key '" + key + "'";
    return false;
}

// Reads the file line by line, with kind remembering the section that the key lines belong to. The
// first problem ends the load and is reported as path, line number and reason. What was read up to
// then stays in the object, so a failed one has to be thrown away, as LoadSimulatedCluster does.
bool SimulatedCluster::Load(const std::string& path, std::string* problem) {
    std::ifstream in(path);
    if (!in) {
        *problem = "cannot read " + path;
        return false;
    }
    mVersion = CLUSTERVERSIONINFO();
    std::string line;
    std::string kind;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank lines and comments are skipped, so the number in a message matches
        // the line in an editor.
        ++number;
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (line[0] == '[') {
            if (line.back() != ']') {
                *problem = where + "a section must end with ']'";
                return false;
            }
            const std::string header = Trim(line.substr(1, line.size() - 2));
            // Only the first blank separates kind from name, so "[resource Files Service]" gives
            // the kind RESOURCE and the name "Files Service". With no blank the whole header is
            // the kind and the name is empty, which suits [host] and [cluster].
            const std::size_t blank = header.find(' ');
            kind = Upper(header.substr(0, blank));
            const WString name = Utf8ToUtf16(blank == std::string::npos ? "" : Trim(header.substr(blank + 1)));
            if (kind == "CLUSTER") {
                mIsCluster = true;
            } else if (kind == "NODE" || kind == "GROUP" || kind == "RESOURCE") {
                if (name.empty()) {
                    *problem = where + "the section needs a name";
                    return false;
                }
                if (kind == "NODE") {
                    // Duplicate names are not refused. Each section makes an entry of its own that
                    // shows up in enumerations, while a lookup by name finds the first.
                    mNodes.push_back(Node{name});
                } else if (kind == "GROUP") {
                    mGroups.push_back(Group{name, {}, {}});
                } else {
                    Resource resource;
                    resource.mName = name;
                    mResources.push_back(resource);
                }
            } else if (kind != "HOST") {
                *problem = where + "unknown section '" + header + "'";
                return false;
            }
            continue;
        }
        // Splitting at the first '=' lets the value itself contain more of them. An empty kind
        // means that a key came before the first section; a node has nothing but its name, so it
        // takes no keys.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos || kind.empty() || kind == "NODE") {
            *problem = where + "expected a section or 'key = value'";
            return false;
        }
        std::string lineProblem;
        if (!ApplyLine(kind, Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)), &lineProblem)) {
            *problem = where + lineProblem;
            return false;
        }
    }
    return true;
}

// A failure wins over a configured name, and a configured name over the real one. No lock is
// needed, since these members do not change after Load.
DWORD SimulatedCluster::HostName(const char* call, const WString& configured, WString* name) const {
    DWORD error = 0;
    if (Failure(mHostFailures, call, &error)) {
        return error;
    }
    if (!configured.empty()) {
        *name = configured;
        return ERROR_SUCCESS;
    }
    const std::string host = GetLocalComputerName();
    if (host.empty()) {
        return ERROR_INVALID_FUNCTION;
    }
    *name = Utf8ToUtf16(host);
    return ERROR_SUCCESS;
}

// Returns the position of the first match, or -1. The result is signed for that reason and has to
// be tested before it becomes an index. FindGroup and FindNode work the same way.
std::ptrdiff_t SimulatedCluster::FindResource(const WString& name) const {
    for (std::size_t i = 0; i < mResources.size(); ++i) {
        if (EqualsIgnoreCase(mResources[i].mName, name)) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return -1;
}

std::ptrdiff_t SimulatedCluster::FindGroup(const WString& name) const {
    for (std::size_t i = 0; i < mGroups.size(); ++i) {
        if (EqualsIgnoreCase(mGroups[i].mName, name)) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return -1;
}

std::ptrdiff_t SimulatedCluster::FindNode(const WString& name) const {
    for (std::size_t i = 0; i < mNodes.size(); ++i) {
        if (EqualsIgnoreCase(mNodes[i].mName, name)) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return -1;
}

HCLUSTER SimulatedCluster::OpenCluster(const char16_t* clusterName) {
    std::lock_guard<std::mutex> lock(mMutex);
    DWORD error = 0;
    if (!mIsCluster) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    if (Failure(mClusterFailures, "OPENCLUSTER", &error)) {
        SetLastError(error);
        return nullptr;
    }
    // Another cluster's name cannot be reached from here.
    if (clusterName != nullptr && *clusterName != 0 && !EqualsIgnoreCase(clusterName, mClusterName) &&
        FindNode(clusterName) < 0) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    return Track(new HCLUSTER__());
}

BOOL SimulatedCluster::CloseCluster(HCLUSTER cluster) { return CloseHandle(cluster) == ERROR_SUCCESS; }

DWORD SimulatedCluster::GetClusterInformation(HCLUSTER cluster, char16_t* name, DWORD* nameChars,
                                              CLUSTERVERSIONINFO* info) {
    std::lock_guard<std::mutex> lock(mMutex);
    DWORD error = 0;
    if (!Live(cluster)) {
        return ERROR_INVALID_HANDLE;
    }
    if (Failure(mClusterFailures, "GETCLUSTERINFORMATION", &error)) {
        // Raising the caller's count by one keeps the request unsatisfiable: a caller that comes
        // with 16 is told 17, and one that returns with 17 is told 18. This exercises the point at
        // which the server stops retrying.
        if (error == ERROR_MORE_DATA && nameChars != nullptr) {
            *nameChars += 1;
        }
        return error;
    }
    if (info != nullptr) {
        // The caller must set the size field before the call, as with the real API. The version is
        // filled in before the name is copied, so it is there even when the name does not fit.
        if (info->dwVersionInfoSize < sizeof(CLUSTERVERSIONINFO)) {
            return ERROR_INVALID_PARAMETER;
        }
        *info = mVersion;
    }
    return CopyName(mClusterName, name, nameChars);
}

// The flags in type may be combined. The items come as nodes, resources, then groups, whatever the
// order of the flags, and in file order within each. Flags other than these three add nothing, and
// an enumeration without items is still a valid handle.
HCLUSENUM SimulatedCluster::ClusterOpenEnum(HCLUSTER cluster, DWORD type) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!Live(cluster)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto* enumeration = new HCLUSENUM__();
    enumeration->mFailures = &mClusterFailures;
    if ((type & CLUSTER_ENUM_NODE) != 0) {
        for (const Node& node : mNodes) {
            enumeration->mItems.emplace_back(CLUSTER_ENUM_NODE, node.mName);
        }
    }
    if ((type & CLUSTER_ENUM_RESOURCE) != 0) {
        for (const Resource& resource : mResources) {
            enumeration->mItems.emplace_back(CLUSTER_ENUM_RESOURCE, resource.mName);
        }
    }
    if ((type & CLUSTER_ENUM_GROUP) != 0) {
        for (const Group& group : mGroups) {
            enumeration->mItems.emplace_back(CLUSTER_ENUM_GROUP, group.mName);
        }
    }
    return Track(enumeration);
}

HRESENUM SimulatedCluster::ClusterResourceOpenEnum(HRESOURCE resource, DWORD type) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!Live(resource)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const Resource& item = mResources[resource->mIndex];
    auto* enumeration = new HRESENUM__();
    enumeration->mFailures = &item.mFailures;
    if ((type & CLUSTER_RESOURCE_ENUM_DEPENDS) != 0) {
        for (const WString& name : item.mDependencies) {
            enumeration->mItems.emplace_back(CLUSTER_RESOURCE_ENUM_DEPENDS, name);
        }
    }
    // The file states dependencies in one direction only, so the reverse is found by searching
    // every resource for one that names this item.
    if ((type & CLUSTER_RESOURCE_ENUM_PROVIDES) != 0) {
        for (const Resource& other : mResources) {
            for (const WString& dependency : other.mDependencies) {
                if (EqualsIgnoreCase(dependency, item.mName)) {
                    enumeration->mItems.emplace_back(CLUSTER_RESOURCE_ENUM_PROVIDES, other.mName);
                }
            }
        }
    }
    if ((type & CLUSTER_RESOURCE_ENUM_NODES) != 0) {
        for (const WString& name : item.mPossibleOwners) {
            enumeration->mItems.emplace_back(CLUSTER_RESOURCE_ENUM_NODES, name);
        }
    }
    return Track(enumeration);
}

HGROUPENUM SimulatedCluster::ClusterGroupOpenEnum(HGROUP group, DWORD type) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!Live(group)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const Group& item = mGroups[group->mIndex];
    auto* enumeration = new HGROUPENUM__();
    enumeration->mFailures = &item.mFailures;
    // Membership is stored with the resources, not with the group, so all of them are searched. A
    // resource whose group has no section of its own turns up in no group's enumeration.
    if ((type & CLUSTER_GROUP_ENUM_CONTAINS) != 0) {
        for (const Resource& resource : mResources) {
            if (EqualsIgnoreCase(resource.mGroup, item.mName)) {
                enumeration->mItems.emplace_back(CLUSTER_GROUP_ENUM_CONTAINS, resource.mName);
            }
        }
    }
    return Track(enumeration);
}

// Shared by the three enumeration calls, which differ only in the name under which a failure is
// looked up. That check precedes the index check, so a forced error answers every index, even one
// past the end.
DWORD SimulatedCluster::Enumerate(EnumerationItems* enumeration, const char* call, DWORD index, DWORD* type,
                                  char16_t* name, DWORD* nameChars) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!Live(enumeration)) {
        return ERROR_INVALID_HANDLE;
    }
    DWORD error = 0;
    if (Failure(*enumeration->mFailures, call, &error)) {
        if (error == ERROR_MORE_DATA && nameChars != nullptr) {
            *nameChars += 1;
        }
        return error;
    }
    if (index >= enumeration->mItems.size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    // The type is written before the name is copied, so it is set even when the answer is
    // ERROR_MORE_DATA.
    if (type != nullptr) {
        *type = enumeration->mItems[index].first;
    }
    return CopyName(enumeration->mItems[index].second, name, nameChars);
}

HRESOURCE SimulatedCluster::OpenClusterResource(HCLUSTER cluster, const char16_t* name) {
    std::lock_guard<std::mutex> lock(mMutex);
    // A null name is answered with the same error as a closed handle. The group and node versions
    // do likewise.
    if (!Live(cluster) || name == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const std::ptrdiff_t index = FindResource(name);
    if (index < 0) {
        SetLastError(ERROR_CLUSTER_RESOURCE_NOT_FOUND);
        return nullptr;
    }
    // Each open makes a new handle, even for a resource that is already open, so each needs its
    // own close.
    auto* handle = new HRESOURCE__();
    handle->mIndex = static_cast<std::size_t>(index);
    return Track(handle);
}

HGROUP SimulatedCluster::OpenClusterGroup(HCLUSTER cluster, const char16_t* name) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!Live(cluster) || name == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const std::ptrdiff_t index = FindGroup(name);
    if (index < 0) {
        SetLastError(ERROR_CLUSTER_GROUP_NOT_FOUND);
        return nullptr;
    }
    auto* handle = new HGROUP__();
    handle->mIndex = static_cast<std::size_t>(index);
    return Track(handle);
}

HNODE SimulatedCluster::OpenClusterNode(HCLUSTER cluster, const char16_t* name) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!Live(cluster) || name == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const std::ptrdiff_t index = FindNode(name);
    if (index < 0) {
        SetLastError(ERROR_CLUSTER_NODE_NOT_FOUND);
        return nullptr;
    }
    auto* handle = new HNODE__();
    handle->mIndex = static_cast<std::size_t>(index);
    return Track(handle);
}

DWORD SimulatedCluster::ClusterResourceControl(HRESOURCE resource, HNODE, DWORD code, const void* in, DWORD inSize,
                                               void* out, DWORD outSize, DWORD* bytesReturned) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!Live(resource)) {
        return ERROR_INVALID_HANDLE;
    }
    Resource& item = mResources[resource->mIndex];
    DWORD forced = ERROR_SUCCESS;
    // A forced error normally ends the call before anything is done.
    // ERROR_RESOURCE_PROPERTIES_STORED is let through: the control runs, and forced keeps the
    // value for the return at the end.
    if (ControlFailure(item.mFailures, code, &forced) && forced != ERROR_RESOURCE_PROPERTIES_STORED) {
        if (forced == ERROR_MORE_DATA && bytesReturned != nullptr) {
            *bytesReturned = outSize + 4;
        }
        return forced;
    }
    DWORD result = ERROR_SUCCESS;
    WString path;
    // Captures path by reference, so it compares with the text that InputText fills in later, not
    // with the empty string present now.
    auto sameCheckpoint = [&](const WString& existing) { return EqualsIgnoreCase(existing, path); };
    switch (code) {
    case CLUSCTL_RESOURCE_GET_CHARACTERISTICS: {
        const DWORD characteristics = 0;
        result = CopyOutput(std::string(reinterpret_cast<const char*>(&characteristics), 4), out, outSize,
                            bytesReturned);
        break;
    }
    case CLUSCTL_RESOURCE_GET_NAME:
        result = CopyOutput(WideBytes(item.mName), out, outSize, bytesReturned);
        break;
    case CLUSCTL_RESOURCE_GET_RESOURCE_TYPE:
        result = CopyOutput(WideBytes(item.mType), out, outSize, bytesReturned);
        break;
    case CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES:
        result = CopyOutput(PropertyListBytes(item.mProperties), out, outSize, bytesReturned);
        break;
    case CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT:
        if (!InputText(in, inSize, &path)) {
            return ERROR_INVALID_PARAMETER;
        }
        // Paths are compared without regard to case, so the same key in another spelling is a
        // duplicate. Added and deleted checkpoints change the model in memory only; the file stays
        // as it was.
        if (std::any_of(item.mCheckpoints.begin(), item.mCheckpoints.end(), sameCheckpoint)) {
            return ERROR_ALREADY_EXISTS;
        }
        item.mCheckpoints.push_back(path);
        break;
    case CLUSCTL_RESOURCE_DELETE_REGISTRY_CHECKPOINT: {
        if (!InputText(in, inSize, &path)) {
            return ERROR_INVALID_PARAMETER;
        }
        auto found = std::find_if(item.mCheckpoints.begin(), item.mCheckpoints.end(), sameCheckpoint);
        if (found == item.mCheckpoints.end()) {
            return ERROR_FILE_NOT_FOUND;
        }
        item.mCheckpoints.erase(found);
        break;
    }
    case CLUSCTL_RESOURCE_GET_REGISTRY_CHECKPOINTS: {
        std::string list;
        for (const WString& checkpoint : item.mCheckpoints) {
            list += WideBytes(checkpoint);
        }
        // The list ends with an empty string after the last path. "A" and "BC" give 4 + 6 + 2 = 12
        // bytes, and a resource without checkpoints gives 2 bytes rather than none.
        list += WideBytes(u"");
        result = CopyOutput(list, out, outSize, bytesReturned);
        break;
    }
    default:
        return ERROR_INVALID_FUNCTION;
    }
    // The control's own error takes precedence; only after success does the forced code,
    // ERROR_SUCCESS when none was set, become the answer.
    return result == ERROR_SUCCESS ? forced : result;
}

DWORD SimulatedCluster::ClusterGroupControl(HGROUP group, HNODE, DWORD code, const void*, DWORD, void* out,
                                            DWORD outSize, DWORD* bytesReturned) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!Live(group)) {
        return ERROR_INVALID_HANDLE;
    }
    const Group& item = mGroups[group->mIndex];
    DWORD forced = ERROR_SUCCESS;
    if (ControlFailure(item.mFailures, code, &forced)) {
        if (forced == ERROR_MORE_DATA && bytesReturned != nullptr) {
            *bytesReturned = outSize + 4;
        }
        return forced;
    }
    switch (code) {
    case CLUSCTL_GROUP_GET_NAME:
        return CopyOutput(WideBytes(item.mName), out, outSize, bytesReturned);
    case CLUSCTL_GROUP_GET_PRIVATE_PROPERTIES:
        return CopyOutput(PropertyListBytes(item.mProperties), out, outSize, bytesReturned);
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

DWORD SimulatedCluster::ClusterNodeControl(HNODE node, HNODE, DWORD code, const void*, DWORD, void* out,
                                           DWORD outSize, DWORD* bytesReturned) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!Live(node)) {
        return ERROR_INVALID_HANDLE;
    }
    // Tested by hand because a node has one control. Nodes carry no failures, so there is no
    // ControlFailure step here.
    if (code != CLUSCTL_NODE_GET_NAME) {
        return ERROR_INVALID_FUNCTION;
    }
    return CopyOutput(WideBytes(mNodes[node->mIndex].mName), out, outSize, bytesReturned);
}

int SimulatedCluster::GetClusterResourceState(HRESOURCE resource, char16_t* node, DWORD* nodeChars,
                                              char16_t* group, DWORD* groupChars) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!Live(resource)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return ClusterResourceStateUnknown;
    }
    const Resource& item = mResources[resource->mIndex];
    DWORD error = 0;
    if (Failure(item.mFailures, "GETCLUSTERRESOURCESTATE", &error)) {
        SetLastError(error);
        return ClusterResourceStateUnknown;
    }
    // Either name can be left out by passing a null count. The owner is copied first and the group
    // only if that worked, so when both buffers are short the caller learns the two lengths in two
    // separate calls.
    if (nodeChars != nullptr) {
        error = CopyName(item.mOwner, node, nodeChars);
    }
    if (error == ERROR_SUCCESS && groupChars != nullptr) {
        error = CopyName(item.mGroup, group, groupChars);
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return ClusterResourceStateUnknown;
    }
    // A resource described as "unknown" returns the same value as a failed call. Last error is not
    // set on this path, so it cannot be relied on to tell the two apart.
    return item.mState;
}

// Searches breadth first, so the nearest dependency of the wanted type is found, and among equally
// near ones the order of the "depends on" lists decides. The result is a new handle that the
// caller must close.
HRESOURCE SimulatedCluster::ResUtilGetResourceDependencyByName(HCLUSTER cluster, HRESOURCE resource,
                                                               const char16_t* type, BOOL recurse) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!Live(cluster) || !Live(resource) || type == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::size_t> pending = {resource->mIndex};
    // The start is marked as seen, so the resource itself is never the answer, even in a circle of
    // dependencies. The set also ends the search there: with A on B and B on A, B is looked at
    // once and A is not queued again.
    std::set<std::size_t> seen = {resource->mIndex};
    while (!pending.empty()) {
        const std::size_t current = pending.front();
        pending.erase(pending.begin());
        for (const WString& dependency : mResources[current].mDependencies) {
            const std::ptrdiff_t index = FindResource(dependency);
            // A dependency without a section is skipped, not reported. The index is tested first,
            // so -1 does not get into the set.
            if (index < 0 || !seen.insert(static_cast<std::size_t>(index)).second) {
                continue;
            }
            if (EqualsIgnoreCase(mResources[static_cast<std::size_t>(index)].mType, type)) {
                auto* handle = new HRESOURCE__();
                handle->mIndex = static_cast<std::size_t>(index);
                return Track(handle);
            }
            // Without recurse nothing is added to the queue, and the loop ends after the direct
            // dependencies.
            if (recurse) {
                pending.push_back(static_cast<std::size_t>(index));
            }
        }
    }
    SetLastError(ERROR_CLUSTER_RESOURCE_NOT_FOUND);
    return nullptr;
}

}  // namespace

// Returns null when the file cannot be used, with the reason in *problem; problem must not be
// null, since Load writes through it.
std::unique_ptr<ClusterBackend> LoadSimulatedCluster(const std::string& path, std::string* problem) {
    auto cluster = std::make_unique<SimulatedCluster>();
    if (!cluster->Load(path, problem)) {
        return nullptr;
    }
    return cluster;
}

void StSimulatedCluster::Describe(const std::string& text) {
    // Comes first so that the earlier back end is uninstalled before mBackend is replaced, which
    // would otherwise destroy it while still installed.
    Forget();
    // The folder has to exist before the file is written. The file name is appended to the folder
    // as it stands, so this relies on the folder ending with a separator.
    CreateFolderTree(QvntStateDir());
    const std::string path = QvntStateDir() + "simulated-cluster.ini";
    WriteFileText(path, text);
    std::string problem;
    mBackend = LoadSimulatedCluster(path, &problem);
    // On failure this leaves only Describe, not the test that called it, and nothing has been
    // installed by then.
    ASSERT_NE(mBackend, nullptr) << "the simulated cluster is not usable: " << problem;
    mInstalled.emplace(*mBackend);
}

void StSimulatedCluster::Forget() {
    // The order matters: mInstalled was made from *mBackend, so it goes while the back end still
    // exists. Handles that the server left open are released by the back end's destructor. Calling
    // this with nothing installed does no harm.
    mInstalled.reset();
    mBackend.reset();
}
