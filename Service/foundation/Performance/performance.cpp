// The performance counter section: layout, headers, instance slots, and
// the descriptor file for readers on this host.
#include "Service/foundation/Performance/performance.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/Performance/performance_layout.h"
#include "Service/foundation/Performance/performance_registry.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Turns a table of counter definitions into blocks of shared memory that outside readers can map,
// and hands out counter addresses and instance slots inside them. The constructor links the
// table's objects into a chain; Open then reads the text indexes, computes the block sizes, maps
// the section and writes the headers and the descriptor. GetLayout derives its offsets from the
// block sizes that GetTotalSize stored, so that step has to come before any layout is used.
// Counter addresses point straight into the mapping and end with it. The optex covers only the
// taking and freeing of slots.
constexpr DWORD kOptexSpinCount = 4000;

// The object GetPerformanceSharedData answers with, null until one is built. A constructor puts
// its object here and keeps the former one in mPrevious, which the destructor puts back.
std::atomic<PerformanceSharedData*> sCurrentSharedData{nullptr};

// The first character of a name slot is also the slot's state, and other processes map the same
// memory, so state changes go through this atomic view. The default ordering also makes the last
// store in AddInstance publish the characters written before it.
std::atomic_ref<char16_t> FirstCharacter(char16_t* slot) { return std::atomic_ref<char16_t>(*slot); }

std::string HexType(DWORD type) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", type);
    return text;
}

// Texts of the descriptor are tab-separated: keep tabs and line breaks out.
std::string Field(const char16_t* text) {
    // A null text becomes an empty column, so a line keeps its number of columns.
    std::string narrow = Utf16ToUtf8(text != nullptr ? text : u"");
    for (char& c : narrow) {
        c = (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    }
    return narrow;
}

}  // namespace

PerformanceSharedData::PerformanceSharedData(const char16_t* productName, const PerformanceDefinitionEntry* table)
    : mProductName(productName) {
    // The end entry is the loop's only stop, so the table must have one. It is not copied.
    for (const PerformanceDefinitionEntry* entry = table; entry->mKind != ePerfEntryKind_End; ++entry) {
        mTable.push_back(*entry);
    }
    CountEntries();
    // The optex's shared block is set up by Open: its name depends on the
    // root in force when the section is opened.
    mPrevious = sCurrentSharedData.exchange(this);
}

PerformanceSharedData::~PerformanceSharedData() {
    Close();
    // The previous object becomes current again only if this one still is. A failed exchange
    // overwrites its first argument, hence the local copy of this.
    PerformanceSharedData* expected = this;
    sCurrentSharedData.compare_exchange_strong(expected, mPrevious);
}

// Chains the objects through mNextObject and counts the counters behind each one. For the entries
// object, counter, counter, object, counter the first object gets count 2 and next index 3, the
// second count 1 and next index -1, which ends the chain. Entries ahead of the first object belong
// to none and are not counted.
void PerformanceSharedData::CountEntries() {
    mEntryCount = static_cast<DWORD>(mTable.size());
    mObjectCount = 0;
    LONG previousObject = -1;
    for (std::size_t i = 0; i < mTable.size(); ++i) {
        PerformanceDefinitionEntry& entry = mTable[i];
        if (entry.mKind == ePerfEntryKind_Object) {
            ++mObjectCount;
            entry.mCounterCount = 0;
            entry.mNextObject = -1;
            if (previousObject >= 0) {
                mTable[static_cast<std::size_t>(previousObject)].mNextObject = static_cast<LONG>(i);
            }
            previousObject = static_cast<LONG>(i);
        } else if (previousObject >= 0) {
            ++mTable[static_cast<std::size_t>(previousObject)].mCounterCount;
        }
    }
}

// Follows the object chain only, so a counter with the same id cannot match. The chain starts at
// index 0, so the first entry of the table has to be an object.
LONG PerformanceSharedData::FindObject(DWORD objectId) const {
    for (LONG i = mTable.empty() ? -1 : 0; i >= 0; i = mTable[static_cast<std::size_t>(i)].mNextObject) {
        if (mTable[static_cast<std::size_t>(i)].mId == objectId) {
            return i;
        }
    }
    return -1;
}

// The index must be one that FindObject or the object chain gave, since -1 is not checked. The
// base is the sum of the block sizes of the objects before it. Example with 3 counters, 10
// instances and names of 32 characters, relative to the base: instance definitions at 64 + 120 =
// 184, counter blocks of 32 bytes at 184 + 240 = 424, name slots at 424 + 320 = 744, end at 744 +
// 640 = 1384.
PerformanceSharedData::ObjectLayout PerformanceSharedData::GetLayout(LONG objectIndex) const {
    ObjectLayout layout;
    for (LONG i = 0; i >= 0 && i != objectIndex; i = mTable[static_cast<std::size_t>(i)].mNextObject) {
        layout.mBase += mTable[static_cast<std::size_t>(i)].mBlockSize;
    }
    const PerformanceDefinitionEntry& object = mTable[static_cast<std::size_t>(objectIndex)];
    layout.mCounterCount = object.mCounterCount;
    layout.mMaxInstances = object.mMaxInstances;
    layout.mNameLength = object.mMaxInstanceNameLength;
    layout.mCounterBlockSize = 8ULL * object.mCounterCount + 8;
    const UINT64 afterDefinitions = layout.mBase + sizeof(PERF_OBJECT_TYPE) +
                                    sizeof(PERF_COUNTER_DEFINITION) * static_cast<UINT64>(object.mCounterCount);
    // A negative maximum marks an object without instances. Its instance and name offsets stay 0
    // and must not be used, as they would point at the start of the section.
    if (object.mMaxInstances < 0) {
        layout.mCounterBlocks = afterDefinitions;
    } else {
        const UINT64 m = static_cast<UINT64>(object.mMaxInstances);
        layout.mInstanceDefinitions = afterDefinitions;
        layout.mCounterBlocks = afterDefinitions + m * sizeof(PERF_INSTANCE_DEFINITION);
        layout.mNameSlots = layout.mCounterBlocks + m * layout.mCounterBlockSize;
    }
    return layout;
}

// Adds up the same parts that GetLayout places, so the two must be changed together. An object
// with 3 counters takes 184 + 32 = 216 bytes without instances, and 184 + 10 * (24 + 32 + 64) =
// 1384 bytes with 10 instances of 32-character names.
UINT64 PerformanceSharedData::GetTotalSize() {
    UINT64 total = 0;
    for (LONG i = mTable.empty() ? -1 : 0; i >= 0; i = mTable[static_cast<std::size_t>(i)].mNextObject) {
        PerformanceDefinitionEntry& object = mTable[static_cast<std::size_t>(i)];
        const UINT64 n = object.mCounterCount;
        const UINT64 s = 8 * n + 8;
        const UINT64 head = sizeof(PERF_OBJECT_TYPE) + sizeof(PERF_COUNTER_DEFINITION) * n;
        object.mBlockSize =
            object.mMaxInstances < 0
                ? head + s
                : head + static_cast<UINT64>(object.mMaxInstances) *
                             (sizeof(PERF_INSTANCE_DEFINITION) + s + 2ULL * object.mMaxInstanceNameLength);
        total += object.mBlockSize;
    }
    return total;
}

std::string PerformanceSharedData::GetSectionBaseName() const {
    return Utf16ToUtf8(mProductName) + kPerformanceSectionVersion;
}

std::string PerformanceSharedData::GetSectionObjectName() const { return SharedMemoryObjectName(GetSectionBaseName()); }

std::string PerformanceSharedData::GetDescriptorPath() const { return QvntRunDir() + GetSectionBaseName() + ".counters"; }

// Headers and descriptor carry the values held when Open runs, so the registration has to be
// stored before Open for readers to find the matching texts.
void PerformanceSharedData::ReadIndexValues() {
    HKEY key = OpenPerformanceRegistryKey(ProductPerformanceKeyPath(Utf16ToUtf8(mProductName)), false);
    if (key == nullptr) {
        return;  // never registered: the indexes stay as they are
    }
    ReadPerformanceDword(key, "First Counter", &mFirstCounter);
    ReadPerformanceDword(key, "First Help", &mFirstHelp);
    ReadPerformanceDword(key, "Last Counter", &mLastCounter);
    ReadPerformanceDword(key, "Last Help", &mLastHelp);
    ClosePerformanceRegistryKey(key);
}

bool PerformanceSharedData::Open(bool clearExisting) {
    ReadIndexValues();
    const UINT64 size = GetTotalSize();
    // Set up once and kept across repeated or failed calls of Open; Close resets the flag.
    if (!mOptexReady) {
        mOptexReady = mOptex.Initialize(mProductName, kOptexSpinCount);
        if (!mOptexReady) {
            return false;
        }
    }
    // Ends any earlier mapping, so counter addresses obtained before this point must be looked up
    // again.
    mSection.Close();
    bool existed = false;
    std::string problem;
    const std::string name = GetSectionObjectName();
    const DWORD error = mSection.CreateOrOpen(name, size, &existed, &problem);
    if (error != ERROR_SUCCESS) {
        QVLOG(Performance, Error, "The performance counter section cannot be opened (error %u): %s\n", error,
              problem.c_str());
        return false;
    }
    // Zeroing also frees every instance slot, because a first character of 0 means free. If it
    // fails, the section is closed again so that IsOpen answers false.
    if (existed && clearExisting) {
        const DWORD cleared = mSection.Clear();
        if (cleared != ERROR_SUCCESS) {
            QVLOG(Performance, Error, "The performance counter section %s cannot be cleared (error %u)\n", name.c_str(),
                  cleared);
            mSection.Close();
            return false;
        }
    }
    // Runs for an existing section too, since the text indexes may have changed. It leaves
    // instance definitions, counter values and names alone, which is what lets them survive when
    // clearExisting is false.
    InitializeHeaders();
    // A descriptor that cannot be written is only logged; the section is still usable and Open
    // succeeds.
    WriteDescriptor();
    QVLOG(Performance, Info, "Performance counter section %s %s (%llu bytes)\n", name.c_str(),
          existed ? (clearExisting ? "opened and cleared" : "opened") : "created",
          static_cast<unsigned long long>(size));
    return true;
}

// Both indexes advance by 2 for each object and each counter, in table order. With First Counter
// 5000 and a first object of 2 counters, the object gets 5000, its counters 5002 and 5004, and the
// next object 5006.
void PerformanceSharedData::InitializeHeaders() {
    BYTE* base = static_cast<BYTE*>(mSection.Address());
    DWORD nameIndex = mFirstCounter;
    DWORD helpIndex = mFirstHelp;
    for (LONG i = mTable.empty() ? -1 : 0; i >= 0; i = mTable[static_cast<std::size_t>(i)].mNextObject) {
        const PerformanceDefinitionEntry& object = mTable[static_cast<std::size_t>(i)];
        const ObjectLayout layout = GetLayout(i);
        const DWORD n = object.mCounterCount;

        PERF_OBJECT_TYPE header{};
        header.TotalByteLength = 0;
        header.DefinitionLength = static_cast<DWORD>(sizeof(PERF_OBJECT_TYPE) + sizeof(PERF_COUNTER_DEFINITION) * n);
        header.HeaderLength = sizeof(PERF_OBJECT_TYPE);
        header.ObjectNameTitleIndex = nameIndex;
        header.ObjectHelpTitleIndex = helpIndex;
        header.DetailLevel = object.mDetailLevel;
        header.NumCounters = n;
        header.DefaultCounter = 0;
        // This is the number of slots, taken or not; the live instances have to be told apart by
        // the first character of their name slots.
        header.NumInstances = object.mMaxInstances < 0 ? PERF_NO_INSTANCES : object.mMaxInstances;
        header.CodePage = 0;
        std::memcpy(base + layout.mBase, &header, sizeof header);
        nameIndex += 2;
        helpIndex += 2;

        for (DWORD j = 0; j < n; ++j) {
            // An object's counters stand directly behind it in the table. GetCounterAddress and
            // WriteDescriptor count slots on the same rule.
            const PerformanceDefinitionEntry& counter = mTable[static_cast<std::size_t>(i) + 1 + j];
            PERF_COUNTER_DEFINITION definition{};
            definition.ByteLength = sizeof(PERF_COUNTER_DEFINITION);
            definition.CounterNameTitleIndex = nameIndex;
            definition.CounterHelpTitleIndex = helpIndex;
            definition.DefaultScale = counter.mDefaultScale;
            definition.DetailLevel = counter.mDetailLevel;
            definition.CounterType = counter.mCounterType;
            // Each counter gets 8 bytes whatever its type, behind the 8 bytes that hold the
            // block's length, so counters 0, 1 and 2 are at 8, 16 and 24. GetCounterAddress and
            // the descriptor compute the same offsets and must change along with this.
            definition.CounterSize = 8;
            definition.CounterOffset = 8 + 8 * j;
            std::memcpy(base + layout.mBase + sizeof(PERF_OBJECT_TYPE) + sizeof(PERF_COUNTER_DEFINITION) * j,
                        &definition, sizeof definition);
            nameIndex += 2;
            helpIndex += 2;
        }

        const UINT64 blocks = object.mMaxInstances < 0 ? 1 : static_cast<UINT64>(object.mMaxInstances);
        const DWORD byteLength = static_cast<DWORD>(layout.mCounterBlockSize);
        // Only the length at the start of each block is written, so existing values stay. Free
        // slots get it as well, which is why AddInstance can skip those bytes.
        for (UINT64 m = 0; m < blocks; ++m) {
            std::memcpy(base + layout.mCounterBlocks + m * layout.mCounterBlockSize, &byteLength, sizeof byteLength);
        }
    }
}

// Checks nothing: the section must be mapped and the instance within the range of an object that
// has instances.
char16_t* PerformanceSharedData::NameSlot(const ObjectLayout& layout, LONG instance) const {
    BYTE* base = static_cast<BYTE*>(mSection.Address());
    return reinterpret_cast<char16_t*>(base + layout.mNameSlots +
                                       static_cast<UINT64>(instance) * 2ULL * layout.mNameLength);
}

// Searches the whole table and takes the first counter with this id, so an id has to be unique
// across objects. In the layout example at GetLayout, the second counter of instance 2 is at 424 +
// 2 * 32 + 8 + 8 = 504 from the object's base. Whether the slot is taken is not checked.
void* PerformanceSharedData::GetCounterAddress(DWORD counterId, LONG instance) {
    if (!mSection.IsMapped() || instance < 0) {
        return nullptr;
    }
    LONG object = -1;
    for (std::size_t i = 0; i < mTable.size(); ++i) {
        if (mTable[i].mKind == ePerfEntryKind_Object) {
            object = static_cast<LONG>(i);
        } else if (mTable[i].mId == counterId && object >= 0) {
            const UINT64 j = i - static_cast<std::size_t>(object) - 1;
            const ObjectLayout layout = GetLayout(object);
            // An object without instances has one counter block, so only instance 0 is valid.
            const LONG limit = layout.mMaxInstances < 0 ? 1 : layout.mMaxInstances;
            if (instance >= limit) {
                return nullptr;
            }
            BYTE* base = static_cast<BYTE*>(mSection.Address());
            return base + layout.mCounterBlocks + static_cast<UINT64>(instance) * layout.mCounterBlockSize + 8 + 8 * j;
        }
    }
    return nullptr;
}

// Works in two steps: a free slot is marked as reserved under the optex, then filled without it.
// The mark keeps other callers away in between, so the lock is held only for the scan.
LONG PerformanceSharedData::AddInstance(DWORD objectId, const char16_t* name, LONG uniqueId, DWORD parentObjectIndex,
                                        DWORD parentInstance) {
    const LONG object = FindObject(objectId);
    if (object < 0 || !mSection.IsMapped() || !mOptexReady) {
        return -1;
    }
    const ObjectLayout layout = GetLayout(object);
    if (layout.mMaxInstances <= 0 || layout.mNameLength == 0) {
        return -1;
    }
    LONG instance = -1;
    // Finding a free slot and marking it must be one step across processes, or two callers could
    // take the same slot.
    mOptex.Enter();
    for (LONG m = 0; m < layout.mMaxInstances; ++m) {
        char16_t* slot = NameSlot(layout, m);
        if (FirstCharacter(slot).load() == 0) {
            FirstCharacter(slot).store(1);  // reserved until the name is written
            instance = m;
            break;
        }
    }
    mOptex.Leave();
    if (instance < 0) {
        return -1;
    }

    // The slot is ours: fill it outside the lock.
    const std::size_t length = name != nullptr ? std::min<std::size_t>(WStrLen(name), layout.mNameLength - 1) : 0;
    BYTE* base = static_cast<BYTE*>(mSection.Address());
    auto* definition = reinterpret_cast<PERF_INSTANCE_DEFINITION*>(
        base + layout.mInstanceDefinitions + static_cast<UINT64>(instance) * sizeof(PERF_INSTANCE_DEFINITION));
    definition->ParentObjectTitleIndex = parentObjectIndex;
    definition->ParentObjectInstance = parentInstance;
    definition->UniqueID = uniqueId;
    // An empty name is no name: the slot keeps its reserved mark.
    definition->NameOffset = length != 0 ? sizeof(PERF_INSTANCE_DEFINITION) : 0;
    // The length is in bytes and includes the final NUL. With slots of 32 characters, a name of 40
    // is cut to 31 and gives 2 * 32 = 64 bytes, the full slot.
    definition->NameLength = length != 0 ? static_cast<DWORD>(2 * (length + 1)) : 0;
    // A reused slot still holds its last user's values: the new instance
    // starts from zero, so that its parent's total stays the sum of its
    // live instances.
    std::memset(base + layout.mCounterBlocks + static_cast<UINT64>(instance) * layout.mCounterBlockSize + 8, 0,
                layout.mCounterBlockSize - 8);
    if (length != 0) {
        // The first character goes in last. Until then the slot shows the reserved mark, so a
        // reader does not take a half-written name for a finished one.
        char16_t* slot = NameSlot(layout, instance);
        std::memcpy(slot + 1, name + 1, (length - 1) * sizeof(char16_t));
        slot[length] = u'\0';
        FirstCharacter(slot).store(name[0]);
    }
    return instance;
}

// Only the first character is reset; definition and values stay until AddInstance reuses the slot.
// Objects without instances have the maximum -1, so the range check turns them away.
void PerformanceSharedData::RemoveInstance(DWORD objectId, LONG instance) {
    const LONG object = FindObject(objectId);
    if (object < 0 || !mSection.IsMapped() || !mOptexReady) {
        return;
    }
    const ObjectLayout layout = GetLayout(object);
    if (instance < 0 || instance >= layout.mMaxInstances) {
        return;
    }
    mOptex.Enter();
    FirstCharacter(NameSlot(layout, instance)).store(0);
    mOptex.Leave();
}

WString PerformanceSharedData::GetInstanceName(DWORD objectId, LONG instance) const {
    const LONG object = FindObject(objectId);
    if (object < 0 || !mSection.IsMapped()) {
        return {};
    }
    const ObjectLayout layout = GetLayout(object);
    if (instance < 0 || instance >= layout.mMaxInstances) {
        return {};
    }
    const char16_t* slot = NameSlot(layout, instance);
    WString name;
    // The bound on the length ends the copy even if no NUL is found in the slot.
    for (DWORD i = 0; i < layout.mNameLength && slot[i] != u'\0'; ++i) {
        name += slot[i];
    }
    return name == u"\x0001" ? WString() : name;
}

// May be called again or after a failed Open: the section and the optex are each released only if
// they are held. The destructor relies on this.
void PerformanceSharedData::Close() {
    if (mSection.IsMapped()) {
        if (mClearOnClose) {
            // Readers that still map it see valid, all-zero objects. The
            // section reads as zeros even when it cannot be backed again,
            // and it is deleted next.
            mSection.Clear();
            InitializeHeaders();
            DeleteSharedMemoryObject(GetSectionObjectName());
            DeletePath(GetDescriptorPath());
        }
        // Unmapping comes last because the clearing and the headers above are written through the
        // mapping.
        mSection.Close();
    }
    if (mOptexReady) {
        mOptex.Close();
        if (mClearOnClose) {
            mOptex.DeleteSharedObjects();
        }
        mOptexReady = false;
    }
}

// Needs the block sizes, the text indexes, the mapped section and the optex name, so Open calls it
// at the end.
void PerformanceSharedData::WriteDescriptor() {
    std::string text = "# Quorvant performance counters: the shared section and its layout.\n";
    text += "section=" + SharedMemoryObjectPath(GetSectionObjectName()) + "\n";
    text += "size=" + std::to_string(mSection.Size()) + "\n";
    text += "optex=" + SharedMemoryObjectPath(mOptex.GetObjectName()) + "\n";
    text += "firstcounter=" + std::to_string(mFirstCounter) + "\n";
    text += "firsthelp=" + std::to_string(mFirstHelp) + "\n";
    text += "# object id offset size counters instances namechars nameindex helpindex name help\n";
    text += "# counter id object slot type scale nameindex helpindex name help\n";
    DWORD e = 0;
    LONG object = -1;
    ObjectLayout layout;
    for (std::size_t i = 0; i < mTable.size(); ++i, ++e) {
        const PerformanceDefinitionEntry& entry = mTable[i];
        // Here e counts objects and counters alike, which gives the same numbers as the running
        // indexes in InitializeHeaders. With First Counter 5000 and First Help 5001, entry 3 gets
        // 5006 and 5007.
        const std::string indexes =
            std::to_string(mFirstCounter + 2 * e) + "\t" + std::to_string(mFirstHelp + 2 * e) + "\t";
        if (entry.mKind == ePerfEntryKind_Object) {
            object = static_cast<LONG>(i);
            layout = GetLayout(object);
            text += "object\t" + std::to_string(entry.mId) + "\t" + std::to_string(layout.mBase) + "\t" +
                    std::to_string(entry.mBlockSize) + "\t" + std::to_string(entry.mCounterCount) + "\t" +
                    std::to_string(entry.mMaxInstances) + "\t" + std::to_string(entry.mMaxInstanceNameLength) + "\t" +
                    indexes + Field(entry.mName) + "\t" + Field(entry.mHelp) + "\n";
        } else {
            // The slot column is the byte offset within a counter block, 8 for the object's first
            // counter, not a running number.
            const UINT64 j = i - static_cast<std::size_t>(object) - 1;
            text += "counter\t" + std::to_string(entry.mId) + "\t" +
                    std::to_string(mTable[static_cast<std::size_t>(object)].mId) + "\t" + std::to_string(8 + 8 * j) +
                    "\t" + HexType(entry.mCounterType) + "\t" + std::to_string(entry.mDefaultScale) + "\t" + indexes +
                    Field(entry.mName) + "\t" + Field(entry.mHelp) + "\n";
        }
    }
    const std::string path = GetDescriptorPath();
    // The text is built under a second name and renamed when complete, so a failed write does not
    // leave a partial file at the path readers open.
    const std::string temporary = path + ".new";
    DWORD error = CreateFolderTree(QvntRunDir(), 0755);
    if (error == ERROR_SUCCESS) {
        std::FILE* file = std::fopen(temporary.c_str(), "wb");
        error = file == nullptr ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
        if (file != nullptr) {
            if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
                error = ERROR_WRITE_FAULT;
            }
            // Buffered data may reach the disk only on closing, so a failure here counts as a
            // write error too. An earlier error is kept.
            if (std::fclose(file) != 0 && error == ERROR_SUCCESS) {
                error = ERROR_WRITE_FAULT;
            }
        }
    }
    if (error == ERROR_SUCCESS) {
        // The mode is set before the rename, so the file already has it when it appears under its
        // final name.
        error = SetFileMode(temporary, 0640);
    }
    if (error == ERROR_SUCCESS) {
        error = RenamePath(temporary, path);
    }
    if (error != ERROR_SUCCESS) {
        DeletePath(temporary);
        QVLOG(Performance, Warn, "The performance counter descriptor %s cannot be written (error %u).\n",
              path.c_str(), error);
    }
}

// The usual case is answered without the lock. Building the default object registers it through
// its constructor, so later calls take this path as well.
PerformanceSharedData& GetPerformanceSharedData() {
    if (PerformanceSharedData* current = sCurrentSharedData.load()) {
        return *current;
    }
    static std::mutex sMutex;
    static std::unique_ptr<PerformanceSharedData> sDefault;
    std::lock_guard<std::mutex> lock(sMutex);
    // Another thread may have built an object while this one waited for the lock, so the pointer
    // is read again.
    if (PerformanceSharedData* current = sCurrentSharedData.load()) {
        return *current;
    }
    if (!sDefault) {
        sDefault = std::make_unique<PerformanceSharedData>(kPerformanceProductName, kQuorvantPerformanceDefinitions);
    }
    return *sDefault;
}
