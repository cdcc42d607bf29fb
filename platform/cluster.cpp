// The cluster calls forwarded to the installed back end, the "no cluster"
// back end, the computer names, and property lists with their finders.
#include "platform/cluster_backend.h"

#include "platform/last_error.h"
#include "platform/system_info.h"
#include "platform/win_errors.h"

#include <cstring>

namespace {

// A server that is not a cluster node: the cluster service cannot be
// reached, every handle is invalid, the names are this host's.
class NoClusterBackend : public ClusterBackend {
public:
    // Fails with a different code from the rest of the class: RPC_S_SERVER_UNAVAILABLE tells the
    // caller that no cluster service answers, while the later ERROR_INVALID_HANDLE tells it that
    // the handle is no good. As this returns a null handle, no valid one ever comes from here, and
    // the other calls can refuse without looking at their arguments.
    HCLUSTER OpenCluster(const char16_t*) override { return Fail<HCLUSTER>(RPC_S_SERVER_UNAVAILABLE); }
    BOOL CloseCluster(HCLUSTER) override { return Fail<BOOL>(ERROR_INVALID_HANDLE); }
    // Calls that return a DWORD hand the error back directly and leave the last-error slot alone;
    // those that return a handle or BOOL go through Fail, which sets it. Output buffers and counts
    // are not written in either case.
    DWORD GetClusterInformation(HCLUSTER, char16_t*, DWORD*, CLUSTERVERSIONINFO*) override {
        return ERROR_INVALID_HANDLE;
    }
    HCLUSENUM ClusterOpenEnum(HCLUSTER, DWORD) override { return Fail<HCLUSENUM>(ERROR_INVALID_HANDLE); }
    DWORD ClusterEnum(HCLUSENUM, DWORD, DWORD*, char16_t*, DWORD*) override { return ERROR_INVALID_HANDLE; }
    DWORD ClusterCloseEnum(HCLUSENUM) override { return ERROR_INVALID_HANDLE; }
    HRESENUM ClusterResourceOpenEnum(HRESOURCE, DWORD) override { return Fail<HRESENUM>(ERROR_INVALID_HANDLE); }
    DWORD ClusterResourceEnum(HRESENUM, DWORD, DWORD*, char16_t*, DWORD*) override { return ERROR_INVALID_HANDLE; }
    DWORD ClusterResourceCloseEnum(HRESENUM) override { return ERROR_INVALID_HANDLE; }
    HGROUPENUM ClusterGroupOpenEnum(HGROUP, DWORD) override { return Fail<HGROUPENUM>(ERROR_INVALID_HANDLE); }
    DWORD ClusterGroupEnum(HGROUPENUM, DWORD, DWORD*, char16_t*, DWORD*) override { return ERROR_INVALID_HANDLE; }
    DWORD ClusterGroupCloseEnum(HGROUPENUM) override { return ERROR_INVALID_HANDLE; }
    HRESOURCE OpenClusterResource(HCLUSTER, const char16_t*) override { return Fail<HRESOURCE>(ERROR_INVALID_HANDLE); }
    BOOL CloseClusterResource(HRESOURCE) override { return Fail<BOOL>(ERROR_INVALID_HANDLE); }
    HGROUP OpenClusterGroup(HCLUSTER, const char16_t*) override { return Fail<HGROUP>(ERROR_INVALID_HANDLE); }
    BOOL CloseClusterGroup(HGROUP) override { return Fail<BOOL>(ERROR_INVALID_HANDLE); }
    HNODE OpenClusterNode(HCLUSTER, const char16_t*) override { return Fail<HNODE>(ERROR_INVALID_HANDLE); }
    BOOL CloseClusterNode(HNODE) override { return Fail<BOOL>(ERROR_INVALID_HANDLE); }
    DWORD ClusterResourceControl(HRESOURCE, HNODE, DWORD, const void*, DWORD, void*, DWORD, DWORD*) override {
        return ERROR_INVALID_HANDLE;
    }
    DWORD ClusterGroupControl(HGROUP, HNODE, DWORD, const void*, DWORD, void*, DWORD, DWORD*) override {
        return ERROR_INVALID_HANDLE;
    }
    DWORD ClusterNodeControl(HNODE, HNODE, DWORD, const void*, DWORD, void*, DWORD, DWORD*) override {
        return ERROR_INVALID_HANDLE;
    }
    // The result is a state and not an error code, so Fail does not fit: it would return 0 instead
    // of the explicit unknown state. The reason goes into the last-error slot, and the node and
    // group buffers stay untouched.
    int GetClusterResourceState(HRESOURCE, char16_t*, DWORD*, char16_t*, DWORD*) override {
        SetLastError(ERROR_INVALID_HANDLE);
        return ClusterResourceStateUnknown;
    }
    HRESOURCE ResUtilGetResourceDependencyByName(HCLUSTER, HRESOURCE, const char16_t*, BOOL) override {
        return Fail<HRESOURCE>(ERROR_INVALID_HANDLE);
    }
    // Without a cluster there is no separate virtual server name, so the logical and the physical
    // name are both the host's.
    DWORD GetComputerName(WString* name) override { return HostName(name); }
    DWORD GetPhysicalComputerName(WString* name) override { return HostName(name); }

private:
    // T{} is a null handle or a 0 BOOL, the failure value of the calls that use it. T appears only
    // in the return type, so each caller has to name it.
    template <typename T>
    static T Fail(DWORD error) {
        SetLastError(error);
        return T{};
    }

    static DWORD HostName(WString* name) {
        const std::string host = GetLocalComputerName();
        // An empty host name counts as a failure, and *name keeps its earlier content.
        if (host.empty()) {
            return ERROR_INVALID_FUNCTION;
        }
        *name = Utf8ToUtf16(host);
        return ERROR_SUCCESS;
    }
};

// Copies `text` into a caller's name buffer of `*chars` characters.
BOOL CopyComputerName(const WString& text, char16_t* buffer, DWORD* size) {
    // A null buffer is accepted when *size is 0: that is a size query, which always ends in the
    // ERROR_BUFFER_OVERFLOW branch below because even an empty name needs one character for its
    // terminator. The memcpy is therefore never reached with a null buffer.
    if (size == nullptr || (buffer == nullptr && *size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // *size means different things on the two ways out. For "SERVER" a buffer of 6 fails and *size
    // becomes 7, the room needed with the terminator; a buffer of 7 succeeds and *size becomes 6,
    // the length without it.
    if (text.size() + 1 > *size) {
        *size = static_cast<DWORD>(text.size() + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    *size = static_cast<DWORD>(text.size());
    return 1;
}

// Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8, 8 stays 8. Sizes within 3 of the DWORD
// maximum wrap to 0, so a length read from a list has to be range-checked before its padded form
// is relied on.
DWORD Padded(DWORD size) { return (size + 3) & ~3u; }

// Walks a property list; `visit` gets each property's name and its value
// entry (syntax, data, byte length) and returns true to stop.
template <typename Visit>
DWORD WalkPropertyList(const void* list, DWORD listSize, Visit visit) {
    // The layout read here is a 4-byte property count, then for each property a name entry, one
    // value entry and an end mark. ERROR_SUCCESS means that the visitor stopped the walk,
    // ERROR_FILE_NOT_FOUND that every property was passed over, ERROR_INVALID_DATA that the list
    // is malformed. What follows the property the visitor stopped at is not checked.
    const auto* bytes = static_cast<const BYTE*>(list);
    if (bytes == nullptr || listSize < 4) {
        return ERROR_INVALID_DATA;
    }
    DWORD count = 0;
    // Numbers are copied out with memcpy because the caller's buffer need not be aligned for a
    // DWORD.
    std::memcpy(&count, bytes, 4);
    DWORD at = 4;
    // Reads one entry (syntax, byte length, padded data) and moves `at` past it. `at` never
    // exceeds listSize, which keeps the unsigned subtraction listSize - at from wrapping.
    auto readEntry = [&](DWORD* syntax, const BYTE** data, DWORD* length) {
        if (listSize - at < 8) {
            return false;
        }
        std::memcpy(syntax, bytes + at, 4);
        std::memcpy(length, bytes + at + 4, 4);
        at += 8;
        // Both tests are needed. The plain length catches huge values whose padded form wraps to
        // 0, such as 0xFFFFFFFD; the padded one makes sure that the padding lies inside the list
        // too, so 6 bytes of data with only 6 bytes left are refused.
        if (*length > listSize - at || Padded(*length) > listSize - at) {
            return false;
        }
        *data = bytes + at;
        at += Padded(*length);
        return true;
    };
    // The count comes from the list itself. One larger than the properties present does not run
    // past the buffer: readEntry runs out of bytes and the walk ends with ERROR_INVALID_DATA.
    for (DWORD i = 0; i < count; ++i) {
        DWORD syntax = 0;
        DWORD length = 0;
        const BYTE* data = nullptr;
        // A name is UTF-16 with its terminator counted in the length, so the length is even and at
        // least 2.
        if (!readEntry(&syntax, &data, &length) || syntax != CLUSPROP_SYNTAX_NAME || length < 2 || length % 2 != 0) {
            return ERROR_INVALID_DATA;
        }
        WString name(length / 2, u'\0');
        std::memcpy(name.data(), data, length);
        if (name.back() != u'\0') {
            return ERROR_INVALID_DATA;
        }
        // Drops the terminator, which would otherwise count as a character when names are
        // compared: "Size" arrives as 10 bytes, 5 characters, and is left with 4.
        name.pop_back();
        DWORD valueSyntax = 0;
        DWORD valueLength = 0;
        const BYTE* value = nullptr;
        if (!readEntry(&valueSyntax, &value, &valueLength)) {
            return ERROR_INVALID_DATA;
        }
        DWORD end = 0;
        DWORD endLength = 0;
        const BYTE* endData = nullptr;
        // The end mark must follow the first value directly, so a property that carries several
        // values makes the whole walk fail with ERROR_INVALID_DATA.
        if (!readEntry(&end, &endData, &endLength) || end != CLUSPROP_SYNTAX_ENDMARK) {
            return ERROR_INVALID_DATA;
        }
        // The visitor runs only once the property has been read through its end mark. `value`
        // points into the caller's list, so a visitor that wants to keep the data has to copy it.
        if (visit(name, valueSyntax, value, valueLength)) {
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

// Finds the property called `name` (case ignored); `take` gets its value
// entry and returns whether it had the wanted type and was read. A property
// of another type counts as not found.
template <typename Take>
DWORD FindTypedProperty(const void* list, DWORD listSize, const char16_t* name, Take take) {
    // Tells a value that was read from a property that has the right name but the wrong type; the
    // walk reports ERROR_SUCCESS for both.
    bool typed = false;
    const DWORD result =
        WalkPropertyList(list, listSize, [&](const WString& propertyName, DWORD syntax, const BYTE* data, DWORD size) {
            if (!EqualsIgnoreCase(propertyName, name)) {
                return false;
            }
            typed = take(syntax, data, size);
            // Stops at the first property with the name even when `take` refused it, so a later
            // duplicate of the right type is not considered.
            return true;
        });
    return result == ERROR_SUCCESS && !typed ? ERROR_FILE_NOT_FOUND : result;
}

}  // namespace

// The object is made on the first call, once even when several threads arrive together, and is
// never deleted.
ClusterBackend& ClusterBackend::Default() {
    static auto* sNoCluster = new NoClusterBackend();  // outlives static destruction
    return *sNoCluster;
}

// ---- the calls, forwarded to the back end ----

HCLUSTER OpenCluster(const char16_t* clusterName) { return Installed<ClusterBackend>::Get().OpenCluster(clusterName); }
// Each forwarder asks Installed for the back end at the time of the call and keeps no reference to
// it. Results and the last-error slot pass through as the back end leaves them. A handle means
// something only to the back end that issued it.
BOOL CloseCluster(HCLUSTER cluster) { return Installed<ClusterBackend>::Get().CloseCluster(cluster); }
DWORD GetClusterInformation(HCLUSTER cluster, char16_t* name, DWORD* nameChars, CLUSTERVERSIONINFO* info) {
    return Installed<ClusterBackend>::Get().GetClusterInformation(cluster, name, nameChars, info);
}
HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type) {
    return Installed<ClusterBackend>::Get().ClusterOpenEnum(cluster, type);
}
DWORD ClusterEnum(HCLUSENUM enumeration, DWORD index, DWORD* type, char16_t* name, DWORD* nameChars) {
    return Installed<ClusterBackend>::Get().ClusterEnum(enumeration, index, type, name, nameChars);
}
DWORD ClusterCloseEnum(HCLUSENUM enumeration) { return Installed<ClusterBackend>::Get().ClusterCloseEnum(enumeration); }
HRESENUM ClusterResourceOpenEnum(HRESOURCE resource, DWORD type) {
    return Installed<ClusterBackend>::Get().ClusterResourceOpenEnum(resource, type);
}
DWORD ClusterResourceEnum(HRESENUM enumeration, DWORD index, DWORD* type, char16_t* name, DWORD* nameChars) {
    return Installed<ClusterBackend>::Get().ClusterResourceEnum(enumeration, index, type, name, nameChars);
}
DWORD ClusterResourceCloseEnum(HRESENUM enumeration) {
    return Installed<ClusterBackend>::Get().ClusterResourceCloseEnum(enumeration);
}
HGROUPENUM ClusterGroupOpenEnum(HGROUP group, DWORD type) {
    return Installed<ClusterBackend>::Get().ClusterGroupOpenEnum(group, type);
}
DWORD ClusterGroupEnum(HGROUPENUM enumeration, DWORD index, DWORD* type, char16_t* name, DWORD* nameChars) {
    return Installed<ClusterBackend>::Get().ClusterGroupEnum(enumeration, index, type, name, nameChars);
}
DWORD ClusterGroupCloseEnum(HGROUPENUM enumeration) {
    return Installed<ClusterBackend>::Get().ClusterGroupCloseEnum(enumeration);
}
HRESOURCE OpenClusterResource(HCLUSTER cluster, const char16_t* name) {
    return Installed<ClusterBackend>::Get().OpenClusterResource(cluster, name);
}
BOOL CloseClusterResource(HRESOURCE resource) { return Installed<ClusterBackend>::Get().CloseClusterResource(resource); }
HGROUP OpenClusterGroup(HCLUSTER cluster, const char16_t* name) {
    return Installed<ClusterBackend>::Get().OpenClusterGroup(cluster, name);
}
BOOL CloseClusterGroup(HGROUP group) { return Installed<ClusterBackend>::Get().CloseClusterGroup(group); }
HNODE OpenClusterNode(HCLUSTER cluster, const char16_t* name) {
    return Installed<ClusterBackend>::Get().OpenClusterNode(cluster, name);
}
BOOL CloseClusterNode(HNODE node) { return Installed<ClusterBackend>::Get().CloseClusterNode(node); }
DWORD ClusterResourceControl(HRESOURCE resource, HNODE node, DWORD code, const void* in, DWORD inSize, void* out,
                             DWORD outSize, DWORD* bytesReturned) {
    return Installed<ClusterBackend>::Get().ClusterResourceControl(resource, node, code, in, inSize, out, outSize, bytesReturned);
}
DWORD ClusterGroupControl(HGROUP group, HNODE node, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                          DWORD* bytesReturned) {
    return Installed<ClusterBackend>::Get().ClusterGroupControl(group, node, code, in, inSize, out, outSize, bytesReturned);
}
DWORD ClusterNodeControl(HNODE node, HNODE hostNode, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                         DWORD* bytesReturned) {
    return Installed<ClusterBackend>::Get().ClusterNodeControl(node, hostNode, code, in, inSize, out, outSize, bytesReturned);
}
int GetClusterResourceState(HRESOURCE resource, char16_t* node, DWORD* nodeChars, char16_t* group, DWORD* groupChars) {
    return Installed<ClusterBackend>::Get().GetClusterResourceState(resource, node, nodeChars, group, groupChars);
}
HRESOURCE ResUtilGetResourceDependencyByName(HCLUSTER cluster, HRESOURCE resource, const char16_t* type, BOOL recurse) {
    return Installed<ClusterBackend>::Get().ResUtilGetResourceDependencyByName(cluster, resource, type, recurse);
}

// Turns the back end's error code into the Windows form, 0 with the last-error slot set.
// CopyComputerName sets that slot itself when the buffer does not fit.
BOOL GetComputerNameW(char16_t* buffer, DWORD* size) {
    WString name;
    const DWORD error = Installed<ClusterBackend>::Get().GetComputerName(&name);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    return CopyComputerName(name, buffer, size);
}

BOOL GetComputerNameExW(int nameType, char16_t* buffer, DWORD* size) {
    // Only the physical NetBIOS name is served; any other type fails before the buffer or *size is
    // touched.
    if (nameType != ComputerNamePhysicalNetBIOS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WString name;
    const DWORD error = Installed<ClusterBackend>::Get().GetPhysicalComputerName(&name);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    return CopyComputerName(name, buffer, size);
}

// ---- property lists ----

DWORD ResUtilFindDwordProperty(const void* list, DWORD listSize, const char16_t* name, DWORD* value) {
    // Only the name and the output pointer are checked here; a null or too short list comes back
    // from the walk as ERROR_INVALID_DATA.
    if (name == nullptr || value == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return FindTypedProperty(list, listSize, name, [value](DWORD syntax, const BYTE* data, DWORD size) {
        // Syntax and size must both match before anything is copied, so *value is unchanged
        // whenever the lookup fails.
        if (syntax != CLUSPROP_SYNTAX_LIST_VALUE_DWORD || size != 4) {
            return false;
        }
        std::memcpy(value, data, 4);
        return true;
    });
}

DWORD ResUtilFindSzProperty(const void* list, DWORD listSize, const char16_t* name, WString* value) {
    if (name == nullptr || value == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return FindTypedProperty(list, listSize, name, [value](DWORD syntax, const BYTE* data, DWORD size) {
        if (syntax != CLUSPROP_SYNTAX_LIST_VALUE_SZ || size % 2 != 0) {
            return false;
        }
        // The text ends at the first zero character. A value without a terminator is taken whole,
        // and one of 0 bytes gives an empty string.
        WString text(size / 2, u'\0');
        std::memcpy(text.data(), data, size);
        const std::size_t end = text.find(u'\0');
        if (end != WString::npos) {
            text.resize(end);
        }
        *value = text;
        return true;
    });
}

// Writes the form that readEntry takes apart: syntax, length, data, zero padding. The length field
// holds the size before padding, which is how the reader knows where the data ends; 10 bytes of
// data are stored as 10 and followed by 2 zeros.
void ClusterPropertyListBuilder::AddEntry(DWORD syntax, const void* data, DWORD size) {
    const DWORD header[2] = {syntax, size};
    mEntries.append(reinterpret_cast<const char*>(header), sizeof header);
    // End marks come with null data and size 0, so there is nothing to append for them.
    if (size != 0) {
        mEntries.append(static_cast<const char*>(data), size);
    }
    mEntries.append(Padded(size) - size, '\0');
}

// Adds the three entries WalkPropertyList expects, in its order. For the name "Port" that is 8 +
// 12 bytes for the name (10 padded to 12), 8 + 4 for the value and 8 for the end mark, 40 in all.
// mCount goes up once per property, not per entry.
void ClusterPropertyListBuilder::AddDword(const WString& name, DWORD value) {
    AddEntry(CLUSPROP_SYNTAX_NAME, name.c_str(), static_cast<DWORD>((name.size() + 1) * 2));
    AddEntry(CLUSPROP_SYNTAX_LIST_VALUE_DWORD, &value, 4);
    AddEntry(CLUSPROP_SYNTAX_ENDMARK, nullptr, 0);
    ++mCount;
}

// Both lengths include the terminator, so an empty value still takes 2 bytes;
// ResUtilFindSzProperty cuts it off again. Names are not checked for duplicates, and a lookup
// finds the one added first.
void ClusterPropertyListBuilder::AddSz(const WString& name, const WString& value) {
    AddEntry(CLUSPROP_SYNTAX_NAME, name.c_str(), static_cast<DWORD>((name.size() + 1) * 2));
    AddEntry(CLUSPROP_SYNTAX_LIST_VALUE_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * 2));
    AddEntry(CLUSPROP_SYNTAX_ENDMARK, nullptr, 0);
    ++mCount;
}

// The count goes in front only here, since it is not final until the last property is added. The
// builder is unchanged, so more can be added and Bytes called again. With no properties the result
// is the count alone, in which a lookup finds nothing.
std::string ClusterPropertyListBuilder::Bytes() const {
    std::string bytes(reinterpret_cast<const char*>(&mCount), sizeof mCount);
    return bytes + mEntries;
}
