// Thin wrappers over the cluster API: one per call, each growing its buffer
// once when the call asks for more room and logging its failures (with the
// caller's file and line) under category Cluster. Nothing here stops the
// service: a wrapper that fails logs and answers null or false, and its
// caller decides.
//
// The wrappers first check their handle and buffer arguments: a null one
// writes the assertion line naming it and the call goes ahead, so that the
// API's own error is what the caller sees.
//
// Cluster lookups run on one thread at a time (start-up, settings refresh):
// the scratch buffers below are shared and take no lock.
#pragma once

#include "platform/cluster.h"
#include "platform/win_errors.h"

#include <string>

// A growable buffer for wide text; its capacity in characters is its size
// in bytes divided by 2.
class WideBuffer {
public:
    explicit WideBuffer(DWORD numChars = 0);
    ~WideBuffer();
    WideBuffer(const WideBuffer&) = delete;
    WideBuffer& operator=(const WideBuffer&) = delete;

    // Grows to room for `numChars` characters and the NUL (2 x (n + 1)
    // bytes). Used only to grow: a size that is not larger writes an
    // assertion line and goes ahead. Null (size 0, ERROR line) when the
    // memory cannot be had.
    char16_t* Resize(DWORD numChars);
    char16_t* GetBuffer() const { return mBuffer; }
    DWORD GetSize() const { return mSize; }
    DWORD GetCapacity() const { return mSize / 2; }

private:
    char16_t* mBuffer = nullptr;
    DWORD mSize = 0;  // bytes
};

// The byte twin of WideBuffer.
class ByteBuffer {
public:
    explicit ByteBuffer(DWORD size = 0);
    // The UTF-16 form of narrow `text` with its NUL (2 x length + 2 bytes).
    explicit ByteBuffer(const std::string& text);
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Exactly `size` bytes (0 when the memory cannot be had: null).
    BYTE* Resize(DWORD size);
    BYTE* GetBuffer() const { return mBuffer; }
    DWORD GetSize() const { return mSize; }
    void Clear();

private:
    BYTE* mBuffer = nullptr;
    DWORD mSize = 0;
};

// The two process-wide scratch buffers of the lookups (512 bytes, 512
// characters).
ByteBuffer& GetScratchByteBuffer();
WideBuffer& GetScratchWideBuffer();

class Cluster_API {
public:
    virtual ~Cluster_API() = default;

    // Names for the log; an unknown value gives an empty text after a WARN line.
    static std::string GetResourceControlCodeString(DWORD code);
    static std::string GetGroupControlCodeString(DWORD code);
    static std::string GetNodeControlCodeString(DWORD code);
    static WString GetClusterResourceStateString(int state);

    // Open-enumeration wrappers: the handle, or null after an ERROR line.
    HCLUSENUM DoClusterOpenEnum(HCLUSTER hCluster, DWORD type, const char* file, LONG line);
    HRESENUM DoClusterResourceOpenEnum(HRESOURCE hResource, DWORD type, const char* file, LONG line);
    HGROUPENUM DoClusterGroupOpenEnum(HGROUP hGroup, DWORD type, const char* file, LONG line);

    // One enumeration step: true with the name in `wideBuffer` (grown once
    // when too small); false at the end (quietly) or on failure.
    bool ClusterEnumResult(HCLUSENUM hEnum, DWORD index, DWORD* type, WideBuffer* wideBuffer, const char* file,
                           LONG line);
    bool ClusterResourceEnumResult(HRESENUM hEnum, DWORD index, DWORD* type, WideBuffer* wideBuffer,
                                   const char* file, LONG line);
    bool ClusterGroupEnumResult(HGROUPENUM hEnum, DWORD index, DWORD* type, WideBuffer* wideBuffer,
                                const char* file, LONG line);

    // Open by the name in `wideBuffer`: the handle, or null after an ERROR line.
    HRESOURCE DoOpenClusterResource(HCLUSTER hCluster, WideBuffer* wideBuffer, const char* file, LONG line);
    HGROUP DoOpenClusterGroup(HCLUSTER hCluster, WideBuffer* wideBuffer, const char* file, LONG line);
    HNODE DoOpenClusterNode(HCLUSTER hCluster, WideBuffer* wideBuffer, const char* file, LONG line);

    // Controls with output: true with the output in `outByteBuffer` (grown
    // once when too small; `bytesReturned` gets its length when given).
    bool DoGetClusterResourceControl(HRESOURCE hResource, HNODE hNode, DWORD code, ByteBuffer* outByteBuffer,
                                     const char* file, LONG line, DWORD* bytesReturned = nullptr);
    bool DoGetClusterGroupControl(HGROUP hGroup, HNODE hNode, DWORD code, ByteBuffer* outByteBuffer,
                                  const char* file, LONG line, DWORD* bytesReturned = nullptr);
    bool DoGetClusterNodeControl(HNODE hNode, HNODE hHostNode, DWORD code, ByteBuffer* outByteBuffer,
                                 const char* file, LONG line, DWORD* bytesReturned = nullptr);
    // A control with the whole of `inByteBuffer` as input and no output:
    // true when the classifier counts the result a success. `result` (when
    // given) receives the control's own result.
    bool DoSetClusterResourceControl(HRESOURCE hResource, HNODE hNode, DWORD code, ByteBuffer* inByteBuffer,
                                     const char* file, LONG line, DWORD* result = nullptr);

    // Close wrappers: clear the caller's handle; a failure is logged.
    void DoCloseClusterResource(HRESOURCE* hResource, const char* file, LONG line);
    void DoCloseClusterGroup(HGROUP* hGroup, const char* file, LONG line);
    void DoCloseClusterNode(HNODE* hNode, const char* file, LONG line);
    void DoClusterCloseEnum(HCLUSENUM* hEnum, const char* file, LONG line);
    void DoClusterResourceCloseEnum(HRESENUM* hEnum, const char* file, LONG line);
    void DoClusterGroupCloseEnum(HGROUPENUM* hEnum, const char* file, LONG line);

    // The direct dependency of `type`, or null (INFO line).
    HRESOURCE DoResUtilGetResourceDependencyByName(HCLUSTER hCluster, HRESOURCE hResource, const char16_t* type,
                                                   const char* file, LONG line);
    // A property of a list: true with the value; an absent property fails
    // quietly, a malformed list or a memory failure after an ERROR line.
    bool DoResUtilFindDwordProperty(const ByteBuffer& list, DWORD listSize, const char16_t* name, DWORD* value,
                                    const char* file, LONG line);
    bool DoResUtilFindSzProperty(const ByteBuffer& list, DWORD listSize, const char16_t* name, WString* value,
                                 const char* file, LONG line);

    // The cluster's name (grown once); logs the cluster information at INFO.
    bool GetClusterInformationResult(HCLUSTER hCluster, WideBuffer* wideBuffer, WString* name);
    // The system's idea of this server's name and the physical NetBIOS name
    // ("<unknown>" when only that one fails). False when the first fails.
    bool DoGetComputerNames(WString* serverName, WString* physicalName);

    // The resource-control classifier: true for success (and for
    // ERROR_RESOURCE_PROPERTIES_STORED); ERROR_MORE_DATA sets `retry`.
    static bool ClusterResourceControlResult(DWORD result, DWORD code, DWORD bytesNeeded, bool* retry,
                                             const char* file, LONG line);
    static bool ClusterGroupControlResult(DWORD result, DWORD code, DWORD bytesNeeded, bool* retry,
                                          const char* file, LONG line);
    static bool ClusterNodeControlResult(DWORD result, DWORD code, DWORD bytesNeeded, bool* retry,
                                         const char* file, LONG line);
};
