// The cluster API wrappers: buffer growth, result classification and the
// log lines of every failure.
#include "Common/Cluster_API.h"

#include "Common/log_entry_points.h"
#include "platform/last_error.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Wraps the cluster API so that each call checks its arguments, grows its buffer when the answer
// does not fit, and logs failures with the caller's file and line. An enumeration is opened,
// stepped by index until a step gives false, and closed; each step leaves a name in a WideBuffer,
// which the open calls take as their input. Controls fill a ByteBuffer through GetControl(), and
// the matching ...ControlResult() turns the error code into success, failure or retry. The
// property lookups then read such a buffer. Opened handles belong to the caller, who returns them
// through the close wrappers, which set them to null.
struct CodeName {
    DWORD mCode;
    const char* mName;
};

// Names for the log lines alone; the control calls work without an entry here. A code that is
// missing costs an extra WARN line on failure and appears as an empty name, so a newly used code
// should be added.
constexpr CodeName kResourceCodes[] = {
    {CLUSCTL_RESOURCE_GET_CHARACTERISTICS, "CLUSCTL_RESOURCE_GET_CHARACTERISTICS"},
    {CLUSCTL_RESOURCE_GET_NAME, "CLUSCTL_RESOURCE_GET_NAME"},
    {CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, "CLUSCTL_RESOURCE_GET_RESOURCE_TYPE"},
    {CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, "CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES"},
    {CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT, "CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT"},
    {CLUSCTL_RESOURCE_DELETE_REGISTRY_CHECKPOINT, "CLUSCTL_RESOURCE_DELETE_REGISTRY_CHECKPOINT"},
};
constexpr CodeName kGroupCodes[] = {{CLUSCTL_GROUP_GET_NAME, "CLUSCTL_GROUP_GET_NAME"}};
constexpr CodeName kNodeCodes[] = {{CLUSCTL_NODE_GET_NAME, "CLUSCTL_NODE_GET_NAME"}};

// N is deduced from the table, so a table can grow without a count to maintain. Null means the
// code is not listed.
template <std::size_t N>
const char* FindCodeName(const CodeName (&table)[N], DWORD code) {
    for (const CodeName& entry : table) {
        if (entry.mCode == code) {
            return entry.mName;
        }
    }
    return nullptr;
}

// The log formats print these values with %d, which expects a signed argument. A value above
// 0x7FFFFFFF therefore shows up as negative.
LONG L(DWORD value) { return static_cast<LONG>(value); }

}  // namespace

// ---- buffers ----

WideBuffer::WideBuffer(DWORD numChars) {
    if (numChars > 0) {
        // calloc zeroes the block, so a new buffer already reads as an empty string. mSize counts
        // bytes: 512 characters give 1024. If the allocation fails, the size is 0 to match the
        // null buffer.
        mBuffer = static_cast<char16_t*>(std::calloc(numChars, sizeof(char16_t)));
        mSize = mBuffer != nullptr ? numChars * 2 : 0;
    }
}

WideBuffer::~WideBuffer() { std::free(mBuffer); }

// Takes a length without the terminator and adds room for it: 600 characters give 2 * 601 = 1202
// bytes. The block may move, so pointers taken from GetBuffer() earlier are invalid afterwards and
// have to be fetched again.
char16_t* WideBuffer::Resize(DWORD numChars) {
    ASSERT_LOG(numChars + 1 > mSize);
    const DWORD bytes = 2 * (numChars + 1);
    void* grown = std::realloc(mBuffer, bytes);
    if (grown == nullptr) {
        QVLOG(Cluster, Error, "WideBuffer::Resize() failed to resize buffer to hold %d characters, (%d bytes)\n",
              L(numChars + 1), L(bytes));
        // A failed realloc leaves the old block allocated. It is released here, so the object ends
        // up empty with size 0 and the old contents are lost.
        std::free(mBuffer);
        mBuffer = nullptr;
        mSize = 0;
        return nullptr;
    }
    mBuffer = static_cast<char16_t*>(grown);
    mSize = bytes;
    return mBuffer;
}

// Resize() hands mBuffer to realloc, which allocates afresh when given null, so the member has to
// be null before this call. The bytes start out uninitialised; Clear() zeroes them.
ByteBuffer::ByteBuffer(DWORD size) { Resize(size); }

// Stores the text as UTF-16 including its terminator: "abc" takes 2 * 3 + 2 = 8 bytes. The size
// covers the terminator too, so DoSetClusterResourceControl(), which sends the whole buffer,
// passes on a complete string.
ByteBuffer::ByteBuffer(const std::string& text) {
    const WString wide = Utf8ToUtf16(text);
    const DWORD bytes = static_cast<DWORD>(2 * wide.size() + 2);
    if (Resize(bytes) != nullptr) {
        std::memcpy(mBuffer, wide.c_str(), bytes);
    }
}

ByteBuffer::~ByteBuffer() { std::free(mBuffer); }

BYTE* ByteBuffer::Resize(DWORD size) {
    // Size 0 releases the block explicitly, because what realloc does with size 0 differs between
    // implementations. The null returned here looks the same to the caller as a failed allocation.
    if (size == 0) {
        std::free(mBuffer);
        mBuffer = nullptr;
        mSize = 0;
        return nullptr;
    }
    void* grown = std::realloc(mBuffer, size);
    if (grown == nullptr) {
        // As in WideBuffer, the old block survives a failed realloc and must be freed, or it would
        // leak once mBuffer is overwritten.
        std::free(mBuffer);
        mBuffer = nullptr;
        mSize = 0;
        return nullptr;
    }
    mBuffer = static_cast<BYTE*>(grown);
    mSize = size;
    return mBuffer;
}

void ByteBuffer::Clear() {
    if (mBuffer != nullptr) {
        std::memset(mBuffer, 0, mSize);
    }
}

ByteBuffer& GetScratchByteBuffer() {
    // Allocated on first use and deliberately not deleted, so code that runs during process exit
    // can still use it. All callers share the same contents: a nested call that uses this buffer
    // overwrites what the outer one has read, and a Resize() there invalidates the outer one's
    // pointers.
    static auto* sBuffer = new ByteBuffer(512);  // lives as long as the process
    return *sBuffer;
}

WideBuffer& GetScratchWideBuffer() {
    static auto* sBuffer = new WideBuffer(512);
    return *sBuffer;
}

// ---- names ----

std::string Cluster_API::GetResourceControlCodeString(DWORD code) {
    const char* name = FindCodeName(kResourceCodes, code);
    if (name == nullptr) {
        QVLOG(Cluster, Warn,
              "!!!!  Cluster_API::GetResourceControlCodeString() control code 0x%08X not in string representation "
              "list, add me to the code  !!!!\n",
              code);
        return "";
    }
    return name;
}

std::string Cluster_API::GetGroupControlCodeString(DWORD code) {
    const char* name = FindCodeName(kGroupCodes, code);
    if (name == nullptr) {
        QVLOG(Cluster, Warn,
              "!!!!  Cluster_API::GetGroupControlCodeString() control code 0x%08X not in string representation list, "
              "add me to the code  !!!!\n",
              code);
        return "";
    }
    return name;
}

std::string Cluster_API::GetNodeControlCodeString(DWORD code) {
    const char* name = FindCodeName(kNodeCodes, code);
    if (name == nullptr) {
        QVLOG(Cluster, Warn,
              "!!!!  Cluster_API::GetNodeControlCodeString() control code 0x%08X not in string representation list, "
              "add me to the code  !!!!\n",
              code);
        return "";
    }
    return name;
}

// The state is a signed int because the unknown state is -1. A value outside the list gives an
// empty string after a WARN line, so the result can be logged without a test.
WString Cluster_API::GetClusterResourceStateString(int state) {
    switch (state) {
    case ClusterResourceStateUnknown:
        return u"ClusterResourceStateUnknown";
    case ClusterResourceInherited:
        return u"ClusterResourceInherited";
    case ClusterResourceInitializing:
        return u"ClusterResourceInitializing";
    case ClusterResourceOnline:
        return u"ClusterResourceOnline";
    case ClusterResourceOffline:
        return u"ClusterResourceOffline";
    case ClusterResourceFailed:
        return u"ClusterResourceFailed";
    case ClusterResourcePending:
        return u"ClusterResourcePending";
    case ClusterResourceOnlinePending:
        return u"ClusterResourceOnlinePending";
    case ClusterResourceOfflinePending:
        return u"ClusterResourceOfflinePending";
    default:
        QVLOG(CindralServices, Warn,
              "!!!!  Cluster_API::GetClusterResourceStateString() resourceState 0x%08X not in string representation "
              "list, add me to the code  !!!!\n",
              static_cast<DWORD>(state));
        return u"";
    }
}

// ---- enumerations ----

HCLUSENUM Cluster_API::DoClusterOpenEnum(HCLUSTER hCluster, DWORD type, const char* file, LONG line) {
    ASSERT_LOG(hCluster != 0);
    // Type is a bit mask, and one known bit is enough to pass. The assertion just logs; the call
    // below is made with the value as it is.
    ASSERT_LOG((type & CLUSTER_ENUM_ALL) != 0);
    HCLUSENUM hEnum = ClusterOpenEnum(hCluster, type);
    if (hEnum == nullptr) {
        QVLOG(Cluster, Error,
              "****  Cluster_API::DoClusterOpenEnum() failed to create ClusterEnum handle, resource type = %d, file = "
              "'%s', line = %d  ****\n",
              L(type), file, line);
    }
    // Null on failure, already logged. An open enumeration belongs to the caller and goes back
    // through DoClusterCloseEnum().
    return hEnum;
}

HRESENUM Cluster_API::DoClusterResourceOpenEnum(HRESOURCE hResource, DWORD type, const char* file, LONG line) {
    ASSERT_LOG(hResource != 0);
    ASSERT_LOG((type & CLUSTER_RESOURCE_ENUM_ALL) != 0);
    HRESENUM hEnum = ClusterResourceOpenEnum(hResource, type);
    if (hEnum == nullptr) {
        QVLOG(Cluster, Error,
              "****  Cluster_API::DoClusterResourceOpenEnum() failed to create ClusterResourceEnum handle, "
              "ClusterResourceEnumType type = %d, file = '%s', line = %d  ****\n",
              L(type), file, line);
    }
    return hEnum;
}

HGROUPENUM Cluster_API::DoClusterGroupOpenEnum(HGROUP hGroup, DWORD type, const char* file, LONG line) {
    ASSERT_LOG(hGroup != 0);
    ASSERT_LOG((type & CLUSTER_GROUP_ENUM_ALL) != 0);
    HGROUPENUM hEnum = ClusterGroupOpenEnum(hGroup, type);
    if (hEnum == nullptr) {
        QVLOG(Cluster, Error,
              "****  Cluster_API::DoClusterGroupOpenEnum() failed to create ClusterResourceEnum handle, "
              "ClusterResourceEnumType type = %d, file = '%s', line = %d  ****\n",
              L(type), file, line);
    }
    return hEnum;
}

namespace {

// The buffer protocol shared by the three enumeration steps.
template <typename Call>
bool EnumStep(Call call, WideBuffer* wideBuffer, const char* wrapper, bool errorAtError, const char* file, LONG line) {
    ASSERT_LOG(wideBuffer != 0);
    if (wideBuffer == nullptr) {
        return false;
    }
    ASSERT_LOG(wideBuffer->GetBuffer() != 0);
    // The count goes both ways: in, the room in the buffer; out, the length of the name or, on
    // ERROR_MORE_DATA, the length needed.
    DWORD chars = wideBuffer->GetCapacity();
    DWORD result = call(wideBuffer->GetBuffer(), &chars);
    if (result == ERROR_MORE_DATA) {
        QVLOG(Cluster, Warn,
              "!!!!  Cluster_API::%s() failed, buffer is too small, increasing to at least %d characters, file = "
              "'%s', line = %d  !!!!\n",
              wrapper, L(chars), file, line);
        // The buffer stays at its new size, so later steps with the same buffer profit from it.
        // Resize() adds the terminator that the reported length leaves out.
        if (wideBuffer->Resize(chars) == nullptr) {
            return false;
        }
        // The failed call has overwritten the count with the needed length, so it must be set to
        // the new capacity before the second try. The index is unchanged and the same entry is
        // read again.
        chars = wideBuffer->GetCapacity();
        result = call(wideBuffer->GetBuffer(), &chars);
        // One retry is the limit. A name that has outgrown the buffer again ends the step with
        // false, and the WARN line above is the only trace of it.
        if (result == ERROR_MORE_DATA) {
            return false;
        }
    }
    if (result == ERROR_SUCCESS) {
        return true;
    }
    // Running out of items is the normal end of a loop and is not logged.
    if (result != ERROR_NO_MORE_ITEMS) {
        if (errorAtError) {
            QVLOG(Cluster, Error, "****  Cluster_API::%s() failed unexpectedly, error = %d  ****\n", wrapper,
                  L(result));
        } else {
            QVLOG(Cluster, Warn, "****  Cluster_API::%s() failed unexpectedly, error = %d  ****\n", wrapper, L(result));
        }
    }
    return false;
}

}  // namespace

bool Cluster_API::ClusterEnumResult(HCLUSENUM hEnum, DWORD index, DWORD* type, WideBuffer* wideBuffer, const char* file,
                                    LONG line) {
    // The lambda supplies the handle, index and type, while EnumStep() supplies buffer and count,
    // so both tries ask for the same entry. On success the type is in *type and the name in the
    // buffer.
    return EnumStep([&](char16_t* buffer, DWORD* chars) { return ClusterEnum(hEnum, index, type, buffer, chars); },
                    wideBuffer, "ClusterEnumResult", false, file, line);
}

bool Cluster_API::ClusterResourceEnumResult(HRESENUM hEnum, DWORD index, DWORD* type, WideBuffer* wideBuffer,
                                            const char* file, LONG line) {
    return EnumStep(
        [&](char16_t* buffer, DWORD* chars) { return ClusterResourceEnum(hEnum, index, type, buffer, chars); },
        wideBuffer, "ClusterResourceEnumResult", false, file, line);
}

bool Cluster_API::ClusterGroupEnumResult(HGROUPENUM hEnum, DWORD index, DWORD* type, WideBuffer* wideBuffer,
                                         const char* file, LONG line) {
    // The one step that reports unexpected failures as ERROR; the cluster and resource steps pass
    // false and log a WARN line.
    return EnumStep([&](char16_t* buffer, DWORD* chars) { return ClusterGroupEnum(hEnum, index, type, buffer, chars); },
                    wideBuffer, "ClusterGroupEnumResult", true, file, line);
}

// ---- opening ----

HRESOURCE Cluster_API::DoOpenClusterResource(HCLUSTER hCluster, WideBuffer* wideBuffer, const char* file, LONG line) {
    ASSERT_LOG(hCluster != 0);
    ASSERT_LOG(wideBuffer != 0);
    // The name is whatever the buffer holds now, usually what an enumeration step has just left
    // there. The open therefore has to come before the next step with the same buffer, which would
    // replace the name.
    const char16_t* name = wideBuffer != nullptr ? wideBuffer->GetBuffer() : nullptr;
    HRESOURCE hResource = OpenClusterResource(hCluster, name);
    if (hResource == nullptr) {
        QVLOG(Cluster, Error,
              "****  Cluster_API::DoOpenClusterResource() failed to create ClusterResource handle, resource name = "
              "'%s', file = '%s', line = %d  ****\n",
              name != nullptr ? Utf16ToUtf8(name).c_str() : "", file, line);
    }
    return hResource;
}

HGROUP Cluster_API::DoOpenClusterGroup(HCLUSTER hCluster, WideBuffer* wideBuffer, const char* file, LONG line) {
    ASSERT_LOG(hCluster != 0);
    ASSERT_LOG(wideBuffer != 0);
    const char16_t* name = wideBuffer != nullptr ? wideBuffer->GetBuffer() : nullptr;
    HGROUP hGroup = OpenClusterGroup(hCluster, name);
    if (hGroup == nullptr) {
        QVLOG(Cluster, Error,
              "****  Cluster_API::DoOpenClusterGroup() failed to create ClusterGroup handle, resource name = '%s', "
              "file = '%s', line = %d  ****\n",
              name != nullptr ? Utf16ToUtf8(name).c_str() : "", file, line);
    }
    // The caller owns the handle and gives it back through DoCloseClusterGroup(); null means the
    // open failed and was logged.
    return hGroup;
}

HNODE Cluster_API::DoOpenClusterNode(HCLUSTER hCluster, WideBuffer* wideBuffer, const char* file, LONG line) {
    ASSERT_LOG(hCluster != 0);
    ASSERT_LOG(wideBuffer != 0);
    const char16_t* name = wideBuffer != nullptr ? wideBuffer->GetBuffer() : nullptr;
    HNODE hNode = OpenClusterNode(hCluster, name);
    if (hNode == nullptr) {
        QVLOG(Cluster, Error,
              "****  Cluster_API::DoOpenClusterNode() failed to create ClusterNode handle, resource name = '%s', "
              "file = '%s', line = %d  ****\n",
              name != nullptr ? Utf16ToUtf8(name).c_str() : "", file, line);
    }
    return hNode;
}

// ---- controls ----

bool Cluster_API::ClusterResourceControlResult(DWORD result, DWORD code, DWORD bytesNeeded, bool* retry,
                                               const char* file, LONG line) {
    *retry = false;
    // Success leaves before the code's name is looked up, because that lookup itself logs a WARN
    // line for an unlisted code.
    if (result == ERROR_SUCCESS) {
        return true;
    }
    const std::string name = GetResourceControlCodeString(code);
    // Sorts the failures by how much they matter. A missing or an already existing item is INFO,
    // since both occur in the normal handling of registry checkpoints, but the result is still
    // false; callers who need to tell them apart use the raw code from
    // DoSetClusterResourceControl().
    switch (result) {
    case ERROR_FILE_NOT_FOUND:
        QVLOG(Cluster, Info,
              "!!!!  Cluster_API::ClusterResourceControlResult() with control code '%s' failed, ERROR_FILE_NOT_FOUND, "
              "this is expected when deleting registry failover points, file = '%s', line = %d  !!!!\n",
              name.c_str(), file, line);
        return false;
    case ERROR_INVALID_PARAMETER:
        QVLOG(Cluster, Error,
              "!!!!  Cluster_API::ClusterResourceControlResult() with control code '%s' failed, "
              "ERROR_INVALID_PARAMETER, this is expected when updating registry failover points, file = '%s', line = "
              "%d  !!!!\n",
              name.c_str(), file, line);
        return false;
    case ERROR_ALREADY_EXISTS:
        QVLOG(Cluster, Info,
              "!!!!  Cluster_API::ClusterResourceControlResult() with control code '%s' failed, ERROR_ALREADY_EXISTS, "
              "this is expected when updating registry failover points, file = '%s', line = %d  !!!!\n",
              name.c_str(), file, line);
        return false;
    // The only case that asks for a retry. The size is just logged here; the buffer is grown by
    // GetControl().
    case ERROR_MORE_DATA:
        QVLOG(Cluster, Warn,
              "!!!!  Cluster_API::ClusterResourceControlResult() with control code '%s' failed, buffer is too small, "
              "increasing to %d characters, file = '%s', line = %d  !!!!\n",
              name.c_str(), L(bytesNeeded), file, line);
        *retry = true;
        return false;
    // Counts as success although it is not ERROR_SUCCESS: the properties have been stored, and
    // they take effect once the resource has gone offline and online again.
    case ERROR_RESOURCE_PROPERTIES_STORED:
        QVLOG(Cluster, Warn,
              "!!!!  Cluster_API::ClusterResourceControlResult() with control code '%s' failed, "
              "ERROR_RESOURCE_PROPERTIES_STORED, resource needs to be taken offline and put online to refresh, file = "
              "'%s', line = %d  !!!!\n",
              name.c_str(), file, line);
        return true;
    default:
        QVLOG(Cluster, Error,
              "****  Cluster_API::ClusterResourceControlResult() with control code '%s' failed, error = %d, file = "
              "'%s', line = %d  ****\n",
              name.c_str(), L(result), file, line);
        return false;
    }
}

bool Cluster_API::ClusterGroupControlResult(DWORD result, DWORD code, DWORD bytesNeeded, bool* retry, const char* file,
                                            LONG line) {
    *retry = false;
    if (result == ERROR_SUCCESS) {
        return true;
    }
    const std::string name = GetGroupControlCodeString(code);
    // Groups have no expected failures to single out: a small buffer leads to a retry, and any
    // other code gives a WARN line and false.
    if (result == ERROR_MORE_DATA) {
        QVLOG(Cluster, Warn,
              "!!!!  Cluster_API::ClusterGroupControlResult() with control code '%s' failed, buffer is too small, "
              "increasing to %d characters, file = '%s', line = %d  !!!!\n",
              name.c_str(), L(bytesNeeded), file, line);
        *retry = true;
        return false;
    }
    QVLOG(Cluster, Warn,
          "****  Cluster_API::ClusterGroupControlResult() with control code '%s' failed, error = %d, file = '%s', "
          "line = %d  ****\n",
          name.c_str(), L(result), file, line);
    return false;
}

bool Cluster_API::ClusterNodeControlResult(DWORD result, DWORD code, DWORD bytesNeeded, bool* retry, const char* file,
                                           LONG line) {
    *retry = false;
    if (result == ERROR_SUCCESS) {
        return true;
    }
    const std::string name = GetNodeControlCodeString(code);
    if (result == ERROR_MORE_DATA) {
        QVLOG(Cluster, Warn,
              "!!!!  Cluster_API::ClusterNodeControlResult() with control code '%s' failed, buffer is too small, "
              "increasing to %d characters, file = '%s', line = %d  !!!!\n",
              name.c_str(), L(bytesNeeded), file, line);
        *retry = true;
        return false;
    }
    // A WARN line, where the same unexpected failure of a resource control is an ERROR.
    QVLOG(Cluster, Warn,
          "****  Cluster_API::ClusterNodeControlResult() with control code '%s' failed, error = %d, file = '%s', "
          "line = %d  ****\n",
          name.c_str(), L(result), file, line);
    return false;
}

namespace {

// Calls a control into `buffer`, growing it once on ERROR_MORE_DATA.
template <typename Call, typename Classify>
bool GetControl(Call call, Classify classify, DWORD code, ByteBuffer* buffer, const char* file, LONG line,
                DWORD* bytesReturned) {
    ASSERT_LOG(buffer != 0);
    if (buffer == nullptr) {
        return false;
    }
    // Example with a 512-byte buffer and a 900-byte answer: the first attempt gets ERROR_MORE_DATA
    // with returned = 900, the buffer is resized to 900, and the second attempt passes that size.
    // Buffer pointer and size are fetched anew on each attempt because Resize() may move the
    // block.
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD returned = 0;
        const DWORD result = call(buffer->GetBuffer(), buffer->GetSize(), &returned);
        bool retry = false;
        if (classify(result, code, returned, &retry, file, line)) {
            // Written on success only. The buffer is often larger than the answer and may hold
            // older bytes behind it, so this count, not GetSize(), is the length to hand to the
            // property lookups.
            if (bytesReturned != nullptr) {
                *bytesReturned = returned;
            }
            return true;
        }
        // The order of the tests matters: the resize runs only for a retry on the first attempt,
        // so a final failure leaves the buffer as it is. A needed size of 0 makes Resize() free
        // the buffer and return null, which ends here as well.
        if (!retry || attempt == 1 || buffer->Resize(returned) == nullptr) {
            return false;
        }
    }
    return false;
}

}  // namespace

bool Cluster_API::DoGetClusterResourceControl(HRESOURCE hResource, HNODE hNode, DWORD code, ByteBuffer* outByteBuffer,
                                              const char* file, LONG line, DWORD* bytesReturned) {
    ASSERT_LOG(hResource != 0);
    return GetControl(
        [&](BYTE* out, DWORD size, DWORD* returned) {
            const DWORD result = ClusterResourceControl(hResource, hNode, code, nullptr, 0, out, size, returned);
            // Adds a line of its own because an invalid parameter points to the calling code. The
            // result is passed on unchanged, so the classifier logs its ERROR line for it too.
            if (result == ERROR_INVALID_PARAMETER) {
                QVLOG(Cluster, Error,
                      "Cluster_API::DoGetClusterResourceControl(), invalid parameter, fix your code, file = '%s', "
                      "line = %d\n",
                      file, line);
            }
            return result;
        },
        &Cluster_API::ClusterResourceControlResult, code, outByteBuffer, file, line, bytesReturned);
}

bool Cluster_API::DoGetClusterGroupControl(HGROUP hGroup, HNODE hNode, DWORD code, ByteBuffer* outByteBuffer,
                                           const char* file, LONG line, DWORD* bytesReturned) {
    ASSERT_LOG(hGroup != 0);
    return GetControl(
        [&](BYTE* out, DWORD size, DWORD* returned) {
            // No input buffer is passed: these wrappers just read, and the answer arrives in the
            // out buffer.
            return ClusterGroupControl(hGroup, hNode, code, nullptr, 0, out, size, returned);
        },
        &Cluster_API::ClusterGroupControlResult, code, outByteBuffer, file, line, bytesReturned);
}

bool Cluster_API::DoGetClusterNodeControl(HNODE hNode, HNODE hHostNode, DWORD code, ByteBuffer* outByteBuffer,
                                          const char* file, LONG line, DWORD* bytesReturned) {
    ASSERT_LOG(hNode != 0);
    return GetControl(
        [&](BYTE* out, DWORD size, DWORD* returned) {
            return ClusterNodeControl(hNode, hHostNode, code, nullptr, 0, out, size, returned);
        },
        &Cluster_API::ClusterNodeControlResult, code, outByteBuffer, file, line, bytesReturned);
}

// Sends the whole buffer, GetSize() bytes, as input and expects no output. Without a buffer the
// control goes out with null and size 0 after an assertion line.
bool Cluster_API::DoSetClusterResourceControl(HRESOURCE hResource, HNODE hNode, DWORD code, ByteBuffer* inByteBuffer,
                                              const char* file, LONG line, DWORD* result) {
    ASSERT_LOG(hResource != 0);
    ASSERT_LOG(inByteBuffer != 0);
    const BYTE* in = inByteBuffer != nullptr ? inByteBuffer->GetBuffer() : nullptr;
    const DWORD inSize = inByteBuffer != nullptr ? inByteBuffer->GetSize() : 0;
    DWORD returned = 0;
    const DWORD outcome = ClusterResourceControl(hResource, hNode, code, in, inSize, nullptr, 0, &returned);
    if (outcome == ERROR_INVALID_PARAMETER) {
        QVLOG(Cluster, Error,
              "Cluster_API::DoSetClusterResourceControl(), invalid parameter, fix your code, file = '%s', line = %d\n",
              file, line);
    }
    // The raw code is handed out before it is classified, so the caller gets it on failure too and
    // can accept, for instance, ERROR_ALREADY_EXISTS.
    if (result != nullptr) {
        *result = outcome;
    }
    // The classifier requires this output, but its value is ignored: there is no output buffer to
    // grow, so ERROR_MORE_DATA is simply a failure here.
    bool retry = false;
    return ClusterResourceControlResult(outcome, code, returned, &retry, file, line);
}

// ---- closing ----

void Cluster_API::DoCloseClusterResource(HRESOURCE* hResource, const char* file, LONG line) {
    // A null pointer or null handle is accepted silently, so cleanup code can close every handle
    // it might have opened. The handle is set to null even if closing fails, which makes a second
    // call do nothing.
    if (hResource == nullptr || *hResource == nullptr) {
        return;
    }
    if (!CloseClusterResource(*hResource)) {
        QVLOG(Cluster, Error,
              "****  Cluster_API::DoCloseClusterResource() CloseHandle failed unexpectedly, error = %d', file = '%s', "
              "line = %d  ****\n",
              L(GetLastError()), file, line);
    }
    *hResource = nullptr;
}

void Cluster_API::DoCloseClusterGroup(HGROUP* hGroup, const char* file, LONG line) {
    if (hGroup == nullptr || *hGroup == nullptr) {
        return;
    }
    // This call reports failure through its return value and leaves the reason in GetLastError(),
    // unlike the enumeration closes below, which return the error code directly.
    if (!CloseClusterGroup(*hGroup)) {
        QVLOG(Cluster, Error,
              "****  Cluster_API::DoCloseClusterGroup() CloseHandle failed unexpectedly, error = %d', file = '%s', "
              "line = %d  ****\n",
              L(GetLastError()), file, line);
    }
    *hGroup = nullptr;
}

void Cluster_API::DoCloseClusterNode(HNODE* hNode, const char* file, LONG line) {
    if (hNode == nullptr || *hNode == nullptr) {
        return;
    }
    if (!CloseClusterNode(*hNode)) {
        QVLOG(Cluster, Error,
              "****  Cluster_API::DoCloseClusterNode() CloseHandle failed unexpectedly, error = %d', file = '%s', "
              "line = %d  ****\n",
              L(GetLastError()), file, line);
    }
    *hNode = nullptr;
}

void Cluster_API::DoClusterCloseEnum(HCLUSENUM* hEnum, const char* file, LONG line) {
    if (hEnum == nullptr || *hEnum == nullptr) {
        return;
    }
    // The returned value is the error code itself, so it is compared with ERROR_SUCCESS and logged
    // without GetLastError().
    const DWORD result = ClusterCloseEnum(*hEnum);
    if (result != ERROR_SUCCESS) {
        QVLOG(Cluster, Error,
              "****  Cluster_API::DoClusterCloseEnum() CloseHandle failed unexpectedly, error = %d', file = '%s', "
              "line = %d  ****\n",
              L(result), file, line);
    }
    *hEnum = nullptr;
}

void Cluster_API::DoClusterResourceCloseEnum(HRESENUM* hEnum, const char* file, LONG line) {
    if (hEnum == nullptr || *hEnum == nullptr) {
        return;
    }
    const DWORD result = ClusterResourceCloseEnum(*hEnum);
    if (result != ERROR_SUCCESS) {
        QVLOG(Cluster, Error,
              "****  Cluster_API::DoClusterResourceCloseEnum() CloseHandle failed unexpectedly, error = %d', file = "
              "'%s', line = %d  ****\n",
              L(result), file, line);
    }
    *hEnum = nullptr;
}

void Cluster_API::DoClusterGroupCloseEnum(HGROUPENUM* hEnum, const char* file, LONG line) {
    if (hEnum == nullptr || *hEnum == nullptr) {
        return;
    }
    const DWORD result = ClusterGroupCloseEnum(*hEnum);
    if (result != ERROR_SUCCESS) {
        QVLOG(Cluster, Error,
              "****  Cluster_API::DoClusterGroupCloseEnum() CloseHandle failed unexpectedly, error = %d', file = "
              "'%s', line = %d  ****\n",
              L(result), file, line);
    }
    *hEnum = nullptr;
}

// ---- resource utilities ----

HRESOURCE Cluster_API::DoResUtilGetResourceDependencyByName(HCLUSTER hCluster, HRESOURCE hResource,
                                                            const char16_t* type, const char* file, LONG line) {
    ASSERT_LOG(hCluster != 0);
    ASSERT_LOG(hResource != 0);
    // The final 0 turns recursion off, so only direct dependencies are searched. The resource
    // found is an open handle that the caller has to close.
    HRESOURCE dependency = ResUtilGetResourceDependencyByName(hCluster, hResource, type, 0);
    if (dependency == nullptr) {
        // INFO, because a resource without a dependency of this type is an ordinary answer to a
        // search. The type must not be null, as it is converted for this line.
        QVLOG(Cluster, Info,
              "Cluster_API::DoResUtilGetResourceDependencyByName(), resource type '%s' not found as dependency in a "
              "resource (error = %d), file = '%s', line %d\n",
              Utf16ToUtf8(type).c_str(), L(GetLastError()), file, line);
    }
    return dependency;
}

bool Cluster_API::DoResUtilFindDwordProperty(const ByteBuffer& list, DWORD listSize, const char16_t* name, DWORD* value,
                                             const char* file, LONG line) {
    // listSize is the length of the valid data as returned by the control call, not the size of
    // the buffer; with a larger value the search could run into leftover bytes.
    const DWORD result = ResUtilFindDwordProperty(list.GetBuffer(), listSize, name, value);
    if (result == ERROR_SUCCESS) {
        return true;
    }
    // Only running out of memory and a damaged list are logged here. A property that is simply
    // missing gives false without a line, so callers that consider it an error have to log it
    // themselves.
    if (result == ERROR_NOT_ENOUGH_MEMORY) {
        QVLOG(Cluster, Error,
              "Cluster_API::DoResUtilFindDwordProperty(), not enough memory to return the value ( *** BIZARRE *** ), "
              "file = '%s', line %d\n",
              file, line);
    } else if (result == ERROR_INVALID_DATA) {
        QVLOG(Cluster, Error,
              "Cluster_API::DoResUtilFindDwordProperty(), property list has invalid format, file = '%s', line %d\n",
              file, line);
    }
    return false;
}

bool Cluster_API::DoResUtilFindSzProperty(const ByteBuffer& list, DWORD listSize, const char16_t* name, WString* value,
                                          const char* file, LONG line) {
    // Follows the same rules as the DWORD lookup: a missing property is silent, and false is the
    // only sign of it.
    const DWORD result = ResUtilFindSzProperty(list.GetBuffer(), listSize, name, value);
    if (result == ERROR_SUCCESS) {
        return true;
    }
    if (result == ERROR_NOT_ENOUGH_MEMORY) {
        QVLOG(Cluster, Error,
              "Cluster_API::DoResUtilFindSzProperty(), not enough memory to return the value ( *** BIZARRE *** ), "
              "file = '%s', line %d\n",
              file, line);
    } else if (result == ERROR_INVALID_DATA) {
        QVLOG(Cluster, Error,
              "Cluster_API::DoResUtilFindSzProperty(), property list has invalid format, file = '%s', line %d\n", file,
              line);
    }
    return false;
}

// ---- cluster and computer names ----

bool Cluster_API::GetClusterInformationResult(HCLUSTER hCluster, WideBuffer* wideBuffer, WString* name) {
    ASSERT_LOG(hCluster != 0);
    ASSERT_LOG(wideBuffer != 0);
    if (wideBuffer == nullptr) {
        return false;
    }
    CLUSTERVERSIONINFO version;
    DWORD chars = wideBuffer->GetCapacity();
    DWORD result = GetClusterInformation(hCluster, wideBuffer->GetBuffer(), &chars, &version);
    if (result == ERROR_MORE_DATA) {
        QVLOG(Cluster, Warn,
              "!!!!  Cluster_API::GetClusterInformationResult() failed, buffer is too small, increasing to at least "
              "%d characters, file = '%s', line = %d  !!!!\n",
              L(chars + 1), __FILE__, static_cast<LONG>(__LINE__));
        // The + 1 comes on top of the terminator that Resize() adds itself: a reported length of
        // 600 gives 2 * 602 = 1204 bytes.
        if (wideBuffer->Resize(chars + 1) == nullptr) {
            return false;
        }
        // The first call has changed the count, so it is set again to the full capacity. A second
        // ERROR_MORE_DATA is not retried and falls into the general failure below.
        chars = wideBuffer->GetCapacity();
        result = GetClusterInformation(hCluster, wideBuffer->GetBuffer(), &chars, &version);
    }
    if (result != ERROR_SUCCESS) {
        QVLOG(Cluster, Warn, "****  Cluster_API::GetClusterInformationResult() failed unexpectedly, error = %d  ****\n",
              L(result));
        return false;
    }
    *name = wideBuffer->GetBuffer();
    // Asks for the level once so that the text conversions are skipped when the block would not be
    // written.
    if (IsDebugLevelEnabled(eDebugCategory_Cluster, eDebugLevel_Info)) {
        LogClusterInfo("====  CLUSTER INFORMATION  ====\n");
        LogClusterInfo("\tCluster Name = '%s'\n", Utf16ToUtf8(*name).c_str());
        LogClusterInfo("\t\tMajor Version = %d\n", static_cast<int>(version.MajorVersion));
        LogClusterInfo("\t\tMinor Version = %d\n", static_cast<int>(version.MinorVersion));
        LogClusterInfo("\t\tBuild Number = %d\n", static_cast<int>(version.BuildNumber));
        LogClusterInfo("\t\tVendor ID = '%s'\n", Utf16ToUtf8(version.szVendorId).c_str());
        LogClusterInfo("\t\tService Pack = '%s'\n", Utf16ToUtf8(version.szCSDVersion).c_str());
    }
    return true;
}

// The two names differ in weight. Without the first the result is false and neither output is
// touched; without the second the physical name becomes "<unknown>" and the result is still true.
bool Cluster_API::DoGetComputerNames(WString* serverName, WString* physicalName) {
    char16_t buffer[32] = {};
    DWORD size = 32;
    if (!GetComputerNameW(buffer, &size)) {
        QVLOG(Cluster, Info,
              "****  Cluster_API::DoGetComputerNames() GetComputerNameW() failed... no cluster, error = %d  ****\n",
              L(GetLastError()));
        return false;
    }
    *serverName = buffer;
    // The first call has replaced the size with the length of the name it returned, so it has to
    // be reset to the full buffer before the second call.
    size = 32;
    if (!GetComputerNameExW(ComputerNamePhysicalNetBIOS, buffer, &size)) {
        QVLOG(Cluster, Info,
              "Cluster_API::DoGetComputerNames() GetComputerNameExW() failed..., error = %d (non-fatal error) ****\n",
              L(GetLastError()));
        *physicalName = u"<unknown>";
    } else {
        *physicalName = buffer;
    }
    return true;
}
