// The performance counter section: ready-made performance data blocks in
// one shared-memory object that the outside reader maps by name and copies
// from, with the optex that guards instance slots, and the registration of
// the counter texts.
//
// Section (object "Quorvantv6.0.0.1", see SharedMemoryObjectName): the
// objects' blocks in table order from offset 0. The block of an object with
// n counters, counter blocks of S = 8n + 8 bytes:
//   0               PERF_OBJECT_TYPE (64 bytes)
//   64              n PERF_COUNTER_DEFINITION (40 bytes each)
//   64 + 40n        without instances: one counter block;
//                   with M instances of names up to L characters:
//                   M PERF_INSTANCE_DEFINITION (24 bytes), then M counter
//                   blocks, then M name slots of 2L bytes (UTF-16, NUL-ended;
//                   a first character 0 marks a free slot, 1 a reserved one).
// Text indexes: entry e of the table (objects and counters together) has
// the name index First Counter + 2e and the help index First Help + 2e.
//
// The section and the optex's block are created 0640 for the service
// account; an existing object of another owner or size is refused and
// Open fails (the log names the object and how to remove it). Beside the
// section a descriptor file (<run>/quorvant/Quorvantv6.0.0.1.counters)
// tells readers on this host where the section is and how it is laid out.
//
// Counter values are written with atomic operations only; the optex guards
// slot reservation and release, across processes. Open and Close run on the
// start-up and exit paths and take no lock.
#pragma once

#include "Service/foundation/Performance/performance_definitions.h"
#include "Service/foundation/Performance/performance_optex.h"
#include "platform/registry.h"
#include "platform/shared_memory.h"
#include "platform/text.h"

#include <string>
#include <vector>

// Which texts of the Perflib tables: counter names or help texts.
enum PerfTextKind { ePerfTextKind_Counter, ePerfTextKind_Help };

class PerformanceSharedData {
public:
    // Stores the product name and a copy of the table (up to its end
    // entry) and makes itself the process's instance
    // (GetPerformanceSharedData). The optex (spin count 4000) is set up by
    // the first Open.
    PerformanceSharedData(const char16_t* productName, const PerformanceDefinitionEntry* table);
    ~PerformanceSharedData();
    PerformanceSharedData(const PerformanceSharedData&) = delete;
    PerformanceSharedData& operator=(const PerformanceSharedData&) = delete;

    // Reads the text indexes from the product's Performance key, then
    // creates or opens the section and writes its headers; an existing
    // section is zeroed first when `clearExisting`, otherwise its values
    // and instances stay. False (after an ERROR line) when the section or
    // the optex cannot be created, mapped, or is refused.
    bool Open(bool clearExisting);
    bool IsOpen() const { return mSection.IsMapped(); }

    // The 8-byte slot of a counter in `instance` (0 for objects without
    // instances). Null for an unknown counter, an instance outside the
    // object's range, or a closed section.
    void* GetCounterAddress(DWORD counterId, LONG instance);

    // Reserves the first free instance slot of `objectId`, fills its
    // definition and name (cut to L - 1 characters) and zeroes its counter
    // values; -1 when every slot is taken, the object has no instances or
    // the section is closed.
    LONG AddInstance(DWORD objectId, const char16_t* name, LONG uniqueId, DWORD parentObjectIndex,
                     DWORD parentInstance);
    // Frees the slot.
    void RemoveInstance(DWORD objectId, LONG instance);
    // The name in an instance's slot as readers see it ("" when the slot is
    // free, unnamed, or out of range).
    WString GetInstanceName(DWORD objectId, LONG instance) const;

    // At shut-down: true unless another product service of this host runs.
    void SetClearOnClose(bool clear) { mClearOnClose = clear; }

    // With clear-on-close: zeroes the section, writes the headers again
    // and removes the section, the optex and the descriptor; then unmaps.
    void Close();

    // The section size; also stores each object's block size in the table.
    UINT64 GetTotalSize();

    const std::vector<PerformanceDefinitionEntry>& GetTable() const { return mTable; }
    const WString& GetProductName() const { return mProductName; }
    DWORD GetFirstCounter() const { return mFirstCounter; }
    DWORD GetFirstHelp() const { return mFirstHelp; }
    // "<product>v6.0.0.1" and its shared-memory object name.
    std::string GetSectionBaseName() const;
    std::string GetSectionObjectName() const;
    const std::string& GetOptexObjectName() const { return mOptex.GetObjectName(); }
    std::string GetDescriptorPath() const;
    void* GetSectionAddress() const { return mSection.Address(); }

    // ---- counter text registration ----

    // Removes the old texts, installs the new ones for the reader library
    // beside the program, and stores the registration version. Failures
    // are recorded in the product's Performance key, never fatal.
    void RegisterPerformanceLibrary();
    void UninstallCounterTexts();
    void InstallCounterTexts(const std::string& libraryPath);
    // Writes QVNTPerfCounters.ini and .h beside `libraryPath` and loads
    // them; problems are stored as values of `performanceKey`.
    void WriteCounterTextFiles(const std::string& libraryPath, HKEY performanceKey);
    // Appends (index, text) pairs for every entry to the Perflib "009"
    // table from `*index` in steps of 2; `*index` ends on the last used.
    void AppendCounterTexts(HKEY perflibKey, PerfTextKind kind, DWORD* index);
    // Removes the pairs from `first` to `last` (nothing when either is 0
    // or not found).
    void RemoveCounterTexts(HKEY perflibKey, PerfTextKind kind, DWORD first, DWORD last);
    // The loader's result; a failure is also stored in the key.
    DWORD UnloadCounterTexts(HKEY performanceKey);
    // The Windows major version this system answers to (6: text files and
    // the loader; below: the Perflib tables written directly).
    static bool IsOSMajorVersionAtLeast(DWORD major);
    static void SetOSMajorVersionForTesting(DWORD major);  // 0 restores

    // The folder that stands for the program's folder: the reader library's
    // path and the generated text files are there (<state>/performance/).
    static std::string GetLibraryFolder();

private:
    struct ObjectLayout {
        UINT64 mBase = 0;             // the object's block
        DWORD mCounterCount = 0;      // n
        LONG mMaxInstances = -1;      // M, or -1
        DWORD mNameLength = 0;        // L characters
        UINT64 mCounterBlockSize = 0; // S
        UINT64 mInstanceDefinitions = 0;
        UINT64 mCounterBlocks = 0;
        UINT64 mNameSlots = 0;
    };

    void CountEntries();
    // The table index of the object, or -1.
    LONG FindObject(DWORD objectId) const;
    ObjectLayout GetLayout(LONG objectIndex) const;
    void ReadIndexValues();
    void InitializeHeaders();
    void WriteDescriptor();
    char16_t* NameSlot(const ObjectLayout& layout, LONG instance) const;

    WString mProductName;
    DWORD mFirstCounter = 0;
    DWORD mFirstHelp = 0;
    DWORD mLastCounter = 0;
    DWORD mLastHelp = 0;
    std::vector<PerformanceDefinitionEntry> mTable;
    DWORD mEntryCount = 0;
    DWORD mObjectCount = 0;
    SharedMemorySection mSection;
    Optex mOptex;
    bool mOptexReady = false;
    bool mClearOnClose = false;
    PerformanceSharedData* mPrevious = nullptr;
};

// The process's section object: the last one constructed that still
// exists, else one for the server's table built on first use.
PerformanceSharedData& GetPerformanceSharedData();
