// node_table: construction, the public-operation guard, lookups, key
// forming, insertion and dirty marking. Capacity, removal and destruction
// are in node_table_capacity.cpp; resolution of AFP paths in
// node_table_resolve.cpp.
#include "Service/catalog/tables/node_table.h"

#include "Common/StCriticalSection.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/foundation/base/afp_unicode.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"
#include "platform/thread.h"

#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace {

// The result is a temporary, so a `Narrow(x).c_str()` passed to a log call is valid only until the
// end of that statement. Keep the string in a variable if the text is needed longer, as
// CheckForDuplicateEntries does.
std::string Narrow(const WString& text) { return Utf16ToUtf8(text); }

// Made to suit the `%08lX` in the log formats. Where unsigned long is 32 bits and pointers are 64,
// the upper half is dropped, so the printed value identifies an entry in the log but can't be
// turned back into a pointer.
unsigned long Ptr(const void* pointer) {
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(pointer));
}

}  // namespace

// A null volume is accepted: the log identity becomes 0, VolName() gives an empty string, and
// setEntryDirty skips its look-up by file ID.
node_table::node_table(catalog_volume* volume)
    : mItemIDNodeMap(CreateHashMap<LONG, const CatNodeEntry*>()),
      mVolume(volume),
      mLogVolume(volume != nullptr ? volume->GetLogIdentity() : 0) {
    QVLOG(NodeTable, Debug, "(VOL%08lX) Entering node table constructor.", Vol());
    // A thread that finds the lock taken spins up to 1000 times before it blocks, which suits the
    // short holds the look-ups make.
    InitializeCriticalSectionAndSpinCount(&mTableLock, 1000);
    QVLOG(NodeTable, Debug, "(VOL%08lX) Exiting node table constructor.", Vol());
}

std::string node_table::VolName() const { return mVolume != nullptr ? Narrow(mVolume->GetVolumeName()) : ""; }

// The owner is read without taking the lock. The answer still holds for the calling thread, since
// no other thread can make it the owner or stop it being the owner.
bool node_table::isLockedByCurrentThread() const { return mTableLock.OwningThread() == GetCurrentThreadId(); }

const char* node_table::GetCatNodeEntryStateString(LONG state) {
    switch (state) {
    case eGotCatNodeEntry: return "eGotCatNodeEntry";
    case eInvalidRequest: return "eInvalidRequest";
    case eFailedToFindCatNodeEntry: return "eFailedToFindCatNodeEntry";
    case eShuttingDown: return "eShuttingDown";
    default: return "unknown";
    }
}

const char* node_table::GetCreateStateAsString(LONG state) {
    // The position of each name is the state's numeric value, so the order must follow the enum.
    // State 1 gives "eCreatedNewEntry" and 9 the last name, while -1 and 10 give "unknown". A
    // state added to the enum needs a name here and a new upper bound below.
    static const char* const kNames[] = {
        "eCreateCatNodeEntryStateUnknown",
        "eCreatedNewEntry",
        "eNewEntryFailedToInitialize",
        "eItemNameDoesNotMatchEntryLongName",
        "eFailedHexFooNameMatch",
        "eMatchedHexFooNameButWrongParentFolder",
        "eCreatedNewEntryMatchedHexFooNameAndParentFolder",
        "eFullPathIsBad",
        "eFoundDuplicateEntry",
        "eFoundDuplicateEntryMatchedHexFooNameAndParentFolder",
    };
    return state >= 0 && state <= 9 ? kNames[state] : "unknown";
}

const char* node_table::GetAddEntryResultAsString(LONG result) {
    switch (result) {
    case kSuccess: return "kSuccess";
    case kFileNotFound: return "kFileNotFound";
    case kDuplicateEntry: return "kDuplicateEntry";
    default: return "unknown";
    }
}

// ---------------------------------------------------------------------------
// Map lookups (caller holds the lock)

void node_table::ValidateNodeTableLock(const char* file, int line) {
    if (!IsNodeTableIntegrityOn()) {
        return;
    }
    // Read once, so that both tests and the logged thread number speak of the same owner even if
    // the lock changes hands meanwhile.
    const DWORD owner = mTableLock.OwningThread();
    if (owner == 0) {
        QVLOG(NodeTable, Error, "node_table::ValidateNodeTableLock() node table is not locked!!! file = '%s', line = %d)",
              file, line);
        ReportNodeTableCrash(this, file, line);
    } else if (owner != GetCurrentThreadId()) {
        QVLOG(NodeTable, Error,
              "node_table::ValidateNodeTableLock() node table is locked but owning thread 0x%08lX does not match our "
              "thread 0x%08lX file = '%s', line = %d)",
              static_cast<unsigned long>(owner), static_cast<unsigned long>(GetCurrentThreadId()), file, line);
        ReportNodeTableCrash(this, file, line);
    }
}

// The pointer returned is borrowed: no reference is added. A caller that wants to use the entry
// after leaving the lock must call AddRef first, as getEntryByID does. `file` and `line` are the
// caller's, so that a report of a missing lock names the place that forgot it.
const CatNodeEntry* node_table::GetNodeMapEntryByID(LONG id, const char* file, int line) {
    ValidateNodeTableLock(file, line);
    const CatNodeEntry* entry = nullptr;
    return mItemIDNodeMap->Lookup(id, entry) ? entry : nullptr;
}

const CatNodeEntry* node_table::GetNodeMapEntryByParentIDAndNameString(const WString& key, const char* file, int line) {
    ValidateNodeTableLock(file, line);
    const CatNodeEntry* entry = nullptr;
    return mParentIDAndNameNodeMap.Lookup(key, entry) ? entry : nullptr;
}

const CatNodeEntry* node_table::GetNodeMapEntryByFullPath(const WString& path, const char* file, int line) {
    ValidateNodeTableLock(file, line);
    const CatNodeEntry* entry = nullptr;
    return mFullPathNodeMap.Lookup(path, entry) ? entry : nullptr;
}

// Takes the hash already worked out by Prepare, so that under the lock only the walk of the map is
// left. The overload taking a WString hands over the bare text instead.
const CatNodeEntry* node_table::GetNodeMapEntryByParentIDAndNameString(const node_key_map::Prepared& key,
                                                                       const char* file, int line) {
    ValidateNodeTableLock(file, line);
    const CatNodeEntry* entry = nullptr;
    return mParentIDAndNameNodeMap.Lookup(key, entry) ? entry : nullptr;
}

const CatNodeEntry* node_table::GetNodeMapEntryByFullPath(const node_key_map::Prepared& path, const char* file,
                                                          int line) {
    ValidateNodeTableLock(file, line);
    const CatNodeEntry* entry = nullptr;
    return mFullPathNodeMap.Lookup(path, entry) ? entry : nullptr;
}

// ---------------------------------------------------------------------------
// The least-recently-used list (caller holds the lock)

void node_table::Unlink(CatNodeEntry* entry) {
    // Both ends are corrected before the neighbours are joined, and the entry's own links are
    // cleared last because every step before reads them. Removing the sole entry leaves mBack and
    // mFront null. For an entry outside the list, with null links, nothing changes, which lets
    // MoveToBack serve for insertion too.
    if (entry == mBack) {
        mBack = entry->mPrev;
    }
    if (entry == mFront) {
        QVLOG(CatNodeEntry, Debug,
              "(VOL%08lX) CatNodeEntry::RemoveEntryFromList() changing mFront from (0x%08lX) to (0x%08lX) when removing",
              Vol(), Ptr(mFront), Ptr(entry->mNext));
        mFront = entry->mNext;
    }
    if (entry->mPrev != nullptr) {
        entry->mPrev->mNext = entry->mNext;
    }
    if (entry->mNext != nullptr) {
        entry->mNext->mPrev = entry->mPrev;
    }
    entry->mPrev = entry->mNext = nullptr;
}

void node_table::MoveToBack(CatNodeEntry* entry) {
    // Besides saving work, this keeps the code below from linking an entry to itself: past this
    // point mBack is another entry or null.
    if (entry == mBack) {
        return;
    }
    if (IsNodeTableIntegrityOn()) {
        // Must be tested before Unlink, which clears the links being checked. A broken link is
        // only logged, and the move goes ahead.
        const bool linksOk = (entry->mPrev == nullptr || entry->mPrev->mNext == entry) &&
                             (entry->mNext == nullptr || entry->mNext->mPrev == entry) &&
                             (mBack == nullptr || mBack->mNext == nullptr);
        if (!linksOk && IsNodeTableIntegrityLoggingOn()) {
            QVLOG(NodeTable, Error, "(VOL%08lX) MOVE TO END: broken links around entry 0x%08lX", Vol(), Ptr(entry));
        }
    }
    Unlink(entry);
    // With A, B, C in the list and A being moved, Unlink has made B the front. Now A's mPrev
    // becomes C, C's mNext becomes A, and mBack becomes A, giving B, C, A.
    entry->mPrev = mBack;
    entry->mNext = nullptr;
    if (mBack != nullptr) {
        mBack->mNext = entry;
    }
    mBack = entry;
    // True only when the list was empty before, in which case the entry becomes both ends.
    if (mFront == nullptr) {
        mFront = entry;
    }
}

// ---------------------------------------------------------------------------
// Lookups

CatNodeEntry* node_table::getEntryByID(LONG id) {
    QVLOG(NodeTable, Debug, "(VOL%08lX) Getting ID %d from node table", Vol(), static_cast<int>(id));
    // Turned away before the lock is taken, as no entry is filed under this ID. An entry that is
    // returned carries a reference which the caller must Release.
    if (id == kAFPID_None) {
        QVLOG(NodeTable, Debug, "(VOL%08lX) ID is invalid - there is no corresponding entry", Vol());
        return nullptr;
    }
    CatNodeEntry* entry = nullptr;
    {
        // The look-up and AddRef have to share one hold of the lock. Otherwise another thread
        // could take the entry out and free it between the two, and AddRef would touch freed
        // memory.
        ST_CRITICAL_SECTION(lock, &mTableLock);
        entry = const_cast<CatNodeEntry*>(GetNodeMapEntryByID(id, __FILE__, __LINE__));
        if (entry != nullptr) {
            // This value in mBackupTime marks an entry that has been deleted, so finding it here
            // means that a map still points at a dead entry. The test is made only with integrity
            // checking on.
            if (IsNodeTableIntegrityOn() && entry->mBackupTime == kBACKUP_TIME_OVERWRITE) {
                ASSERT_LOG(entry->mBackupTime != kBACKUP_TIME_OVERWRITE);
                QVLOG(NodeTable, Error, "entry %lx was pulled from the table but has been deleted", Ptr(entry));
                ReportNodeTableCrash(entry, __FILE__, __LINE__);
            }
            entry->AddRef();
            // A look-up counts as a use: the entry goes to the most recently used end of the list.
            MoveToBack(entry);
        }
    }
    // Logged after the lock is left, so that formatting does not hold up other threads.
    if (entry != nullptr) {
        QVLOG(NodeTable, Debug, "(VOL%08lX) Got entry 0x%08lX from node table (ID %d)", Vol(), Ptr(entry),
              static_cast<int>(id));
    } else {
        QVLOG(NodeTable, Debug, "(VOL%08lX) Could not find entry for ID %d in node table", Vol(), static_cast<int>(id));
    }
    return entry;
}

CatNodeEntry* node_table::getEntryByParentIDAndName(LONG parentID, const WString& name, WString& key) {
    CatNodeEntry* entry = nullptr;
    // `key` is both input and output. When empty it is formed here; when already filled it is used
    // as it stands, and the look-up goes by `key`, not by `name`. A caller may therefore pass the
    // same key again for the same parent and name, but must clear it for another.
    FormParentIDAndNameStringForEntryFromParentIDAndName(parentID, name, key);
    // Prepared points at `key` rather than copying it, so `key` must stay unchanged until the
    // look-up is done. No copy for filing is asked for, since a look-up files nothing.
    const node_key_map::Prepared prepared = mParentIDAndNameNodeMap.Prepare(key, false);
    {
        ST_CRITICAL_SECTION(lock, &mTableLock);
        entry = const_cast<CatNodeEntry*>(GetNodeMapEntryByParentIDAndNameString(prepared, __FILE__, __LINE__));
        if (entry != nullptr) {
            if (IsNodeTableIntegrityOn() && entry->mBackupTime == kBACKUP_TIME_OVERWRITE) {
                ASSERT_LOG(entry->mBackupTime != kBACKUP_TIME_OVERWRITE);
                QVLOG(NodeTable, Error, "entry %lx was pulled from the table but has been deleted", Ptr(entry));
                ReportNodeTableCrash(entry, __FILE__, __LINE__);
            }
            entry->AddRef();
            MoveToBack(entry);
        }
    }
    // The level is tested first so that the names are converted to UTF-8 only when the message
    // will be written.
    if (IsDebugLevelEnabled(eDebugCategory_NodeTable, eDebugLevel_Debug)) {
        if (entry != nullptr) {
            LogNodeTableDebug("(VOL%08lX) Got entry 0x%08lX from node table (ID %d, name '%s')", Vol(), Ptr(entry),
                              static_cast<int>(parentID), Narrow(name).c_str());
        } else {
            LogNodeTableDebug("(VOL%08lX) Could not find entry for ID %d, name '%s' in node table", Vol(),
                              static_cast<int>(parentID), Narrow(name).c_str());
        }
    }
    return entry;
}

CatNodeEntry* node_table::getEntryByFullPath(const WString& path, bool move) {
    CatNodeEntry* entry = nullptr;
    WString entryPath;
    // Read once for the whole call. If the level were read again after the lock and had been
    // switched on meanwhile, `entryPath` would still be empty and a mismatch would be logged that
    // does not exist.
    const bool logging = IsDebugLevelEnabled(eDebugCategory_NodeTable, eDebugLevel_Debug);
    const node_key_map::Prepared prepared = mFullPathNodeMap.Prepare(path, false);
    {
        ST_CRITICAL_SECTION(lock, &mTableLock);
        entry = const_cast<CatNodeEntry*>(GetNodeMapEntryByFullPath(prepared, __FILE__, __LINE__));
        if (entry != nullptr) {
            entry->AddRef();
            // With `move` false the entry keeps its place in the list, so the look-up does not
            // count as a use. The reference is added either way.
            if (move) {
                MoveToBack(entry);
            }
            if (logging) {
                entryPath = entry->GetFullPathText();
            }
        }
    }
    if (logging) {
        if (entry != nullptr) {
            LogNodeTableDebug("(VOL%08lX) Got entry 0x%08lX from node table (path '%s')", Vol(), Ptr(entry),
                              Narrow(path).c_str());
            // The map finds an entry by the path it was filed under, while the entry reports its
            // own path. This shows when the two have drifted apart by more than letter case.
            if (!EqualsIgnoreCase(entryPath, path)) {
                LogNodeTableDebug("(VOL%08lX) Got path '%s' from node table but entry had path '%s'", Vol(),
                                  Narrow(path).c_str(), Narrow(entryPath).c_str());
            }
        } else {
            LogNodeTableDebug("(VOL%08lX) Could not find entry for path '%s' in node table", Vol(), Narrow(path).c_str());
        }
    }
    return entry;
}

// Modify access to a live entry. A busy entry, or one marked for deletion
// (after `sayMarked(entry, attempt)` has said so), is looked up again; null
// when `lookup` finds nothing or every attempt failed.
template <typename Lookup, typename SayMarked>
CatNodeEntry* node_table::writableEntry(Lookup lookup, SayMarked sayMarked, const char* how) {
    // An entry returned from here carries two things the caller must give back: modify access and
    // a reference. AddEntry shows both ways out, LeaveModifyAccess followed by Release, or handing
    // the entry to RemoveEntry.
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        CatNodeEntry* entry = lookup();
        if (entry == nullptr) {
            return nullptr;
        }
        // Access was not gained, so only the reference from the look-up is dropped. The attempt
        // counts, and the next one looks the entry up afresh because the maps may by then hold
        // another.
        if (!entry->EnterModifyAccess()) {
            entry->Release();
            continue;
        }
        // Tested after access is gained, because the mark may have been set while this thread was
        // getting it.
        if (!entry->mMarkedForDeletion.load()) {
            return entry;
        }
        // Called while the reference is still held, as the callback may use the entry.
        sayMarked(entry, attempt);
        entry->LeaveModifyAccess();
        entry->Release();
    }
    QVLOG(NodeTable, Error, "(VOL%08lX) Couldn't get writable entry%s after %d iterations - giving up.", Vol(), how,
          kMaxAttempts);
    return nullptr;
}

CatNodeEntry* node_table::getWritableEntry(LONG id, const WString& name, WString& key) {
    // An empty name makes `id` the entry's own ID; otherwise `id` is the parent's and the name
    // picks the child. In the second case the first attempt fills `key` and later attempts reuse
    // it.
    return writableEntry(
        [&] { return name.empty() ? getEntryByID(id) : getEntryByParentIDAndName(id, name, key); },
        [&](CatNodeEntry* entry, int attempt) {
            QVLOG(NodeTable, Debug, "(VOL%08lX) Entry for ID %d, name '%s' marked for deletion - will look again",
                  Vol(), static_cast<int>(id), Narrow(name).c_str());
            // The first ten attempts that meet a marked entry are taken as a removal still under
            // way. From attempt 11 on, integrity checking treats the entry as stuck in the table
            // and reports it.
            if (attempt > 10 && IsNodeTableIntegrityOn()) {
                QVLOG(NodeTable, Error, "entry %lx is still in the table but is marked for deletion (10 iterations)",
                      Ptr(entry));
                ASSERT_LOG(attempt <= 10);
                ReportNodeTableCrash(entry, __FILE__, __LINE__);
            }
        },
        "");
}

CatNodeEntry* node_table::getWritableEntryByFullPath(const WString& path) {
    return writableEntry([&] { return getEntryByFullPath(path, true); },
                         [&](CatNodeEntry*, int) {
                             QVLOG(NodeTable, Debug,
                                   "(VOL%08lX) Entry for fullPath '%s' marked for deletion - will look again", Vol(),
                                   Narrow(path).c_str());
                         },
                         " by fullPath");
}

void node_table::getReadOnlyEntry(CatNodeEntryRef& holder, LONG id, const WString& name, WString& key) {
    // The result comes back through `holder`: either an entry that was not marked when tested, or
    // nothing. No modify access is taken, so the test tells only how the entry stood at that
    // moment.
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        CatNodeEntry* entry = name.empty() ? getEntryByID(id) : getEntryByParentIDAndName(id, name, key);
        if (entry == nullptr) {
            // Also drops whatever the holder held before the call, so an earlier entry can't be
            // mistaken for the result.
            holder.Release();
            return;
        }
        holder.Set(entry);
        if (!entry->mMarkedForDeletion.load()) {
            return;
        }
        holder.Release();
    }
    QVLOG(NodeTable, Error, "(VOL%08lX) Couldn't get read only entry after %d iterations - giving up.", Vol(),
          kMaxAttempts);
}

// ---------------------------------------------------------------------------
// Keys

void node_table::FormParentIDAndNameStringForEntryFromParentIDAndName(LONG parentID, const WString& name,
                                                                     WString& key) {
    // Formed for every look-up by name: to_chars, not a printf.
    char number[16];
    // to_chars writes no terminating zero, so the length is taken from the end pointer it returns.
    // The longest 32-bit value, -2147483648, needs 11 characters and fits in the 16.
    const int length = static_cast<int>(std::to_chars(number, number + sizeof number, parentID).ptr - number);
    // Parent 2 and name "Docs" give "2?Docs", with 1 + 1 + 4 = 6 characters reserved. The number
    // never contains a '?', so the first one always ends it: parent 1 with "23" gives "1?23" and
    // parent 12 with "3" gives "12?3", which can't be confused.
    if (key.empty()) {
        key.reserve(static_cast<std::size_t>(length) + 1 + name.size());
        key.assign(number, number + length);
        key.push_back(u'?');
        key.append(name);
        return;
    }
    // A key that is already filled is never rewritten. With integrity checking on, it is compared
    // with the key that the parent and name would give, and a difference is reported; otherwise it
    // is accepted unread.
    if (IsNodeTableIntegrityOn()) {
        WString expected(number, number + length);
        expected.push_back(u'?');
        expected.append(name);
        const int compareResult = CompareNormalizedUnicode(expected.c_str(), key.c_str(), false);
        if (compareResult != 0) {
            ASSERT_LOG(compareResult == 0);
            if (IsNodeTableIntegrityLoggingOn()) {
                QVLOG(NodeTable, Error,
                      "FormParentIDAndNameStringForEntryFromParentIDAndName() parentID %ld, name '%s', buffer has been "
                      "primed but parentIDAndNameString does not match expected value...",
                      static_cast<long>(parentID), Narrow(name).c_str());
            }
            ReportNodeTableCrash(&key, __FILE__, __LINE__);
        }
    }
}

void node_table::FormParentIDAndNameStringForEntry(const CatNodeEntry* entry, WString& key) {
    WString scratch;
    // The long name is put in precomposed form before it goes into the key.
    // FormParentIDAndNameStringForEntryFromParentIDAndName itself uses the name exactly as it is
    // given.
    FormParentIDAndNameStringForEntryFromParentIDAndName(entry->GetParentID(),
                                                         PrecomposedForm(entry->GetLongName(), scratch), key);
}

// ---------------------------------------------------------------------------
// Insertion

node_table::DuplicateCheck node_table::CheckForDuplicateEntries(CatNodeEntry* entry,
                                                                const node_key_map::Prepared& preparedKey,
                                                                const node_key_map::Prepared& preparedPath) {
    // The caller holds the lock and must keep it while acting on the result, since the answer can
    // change once the lock is free. Only the presence of each key is tested, not which entry it
    // leads to.
    const WString& key = preparedKey.Text();
    const WString& fullPath = preparedPath.Text();
    const bool fp = GetNodeMapEntryByFullPath(preparedPath, __FILE__, __LINE__) != nullptr;
    const bool id = GetNodeMapEntryByID(entry->GetID(), __FILE__, __LINE__) != nullptr;
    const bool pn = GetNodeMapEntryByParentIDAndNameString(preparedKey, __FILE__, __LINE__) != nullptr;
    DuplicateCheck check;
    // All three keys present is a duplicate and sets neither collision flag. Path and ID without
    // the parent-and-name key set both flags; path with or without that key sets only the first,
    // and ID likewise only the second. The parent-and-name key alone sets no flag at all, so
    // AddEntry goes on to file the entry.
    check.mFullPathCollision = fp && !(id && pn);
    check.mIDCollision = id && !(fp && pn);
    check.mDuplicate = fp && id && pn;
    // Used for the log line only; callers decide by the flags.
    const char* verdict = check.mDuplicate     ? "IS DUPLICATE"
                          : (fp && id)         ? "ID and FULLPATH EXIST"
                          : id                 ? "ONLY ID EXISTS"
                          : fp                 ? "ONLY FULLPATH EXISTS"
                          : pn                 ? "ONLY PARENTIDANDNAME EXISTS!!!"
                                               : "DOES NOT EXIST";
    if (pn && !fp && !id && IsNodeTableIntegrityOn()) {
        ASSERT_LOG(!(pn && !fp && !id));
    }
    const bool logging = IsNodeTableIntegrityLoggingOn();
    if (logging || IsDebugLevelEnabled(eDebugCategory_NodeTable, eDebugLevel_Debug)) {
        const char* format = "(VOL%08lX) node_table::CheckForDuplicateEntries() entry = 0x%08lX, %s: key '%s' %s, ID %d "
                             "%s, path '%s' %s";
        const std::string keyText = Narrow(key);
        const std::string pathText = Narrow(fullPath);
        if (logging) {
            LogNodeTableInfo(format, Vol(), Ptr(entry), verdict, keyText.c_str(), pn ? "exists" : "does not exist",
                             static_cast<int>(entry->GetID()), id ? "exists" : "does not exist", pathText.c_str(),
                             fp ? "exists" : "does not exist");
        } else {
            LogNodeTableDebug(format, Vol(), Ptr(entry), verdict, keyText.c_str(), pn ? "exists" : "does not exist",
                              static_cast<int>(entry->GetID()), id ? "exists" : "does not exist", pathText.c_str(),
                              fp ? "exists" : "does not exist");
        }
    }
    return check;
}

node_table::eAddEntryResult node_table::AddEntry(CatNodeEntry* entry, WString& key) {
    deleteNodesFromQueue();
    QVLOG(NodeTable, Debug, "(VOL%08lX) '%s' node_table::AddEntry() Insert ID %d (entry 0x%08lX) into node table",
          Vol(), VolName().c_str(), static_cast<int>(entry->GetID()), Ptr(entry));
    // A reference to the entry's own text, which `preparedPath` points at further down, so the
    // path must not change until this method returns.
    const WString& fullPath = entry->GetFullPathText();
    if (fullPath.empty()) {
        QVLOG(NodeTable, Debug,
              "(VOL%08lX)) '%s' node_table::AddEntry() Cannot build path to ID %d (entry 0x%08lX) - giving up insert.",
              Vol(), VolName().c_str(), static_cast<int>(entry->GetID()), Ptr(entry));
        return kFileNotFound;
    }
    checkForFull();
    // Everything but the walk of the maps is done before the lock is taken:
    // the key, the hashes of the key and the path, the copies the maps file
    // and the entry's own copy of its key (no other thread knows the entry
    // until it is filed). Entries are made on several threads at once, and
    // each waits for the lock while another holds it.
    if (key.empty()) {
        FormParentIDAndNameStringForEntry(entry, key);
    }
    entry->mParentIDAndName = key;
    // Both copies outlast failed attempts: SetAt takes them only in the attempt that files the
    // entry, and that attempt returns. If the entry is never filed, they are freed with these two
    // objects.
    node_key_map::Prepared preparedKey = mParentIDAndNameNodeMap.Prepare(key, true);
    node_key_map::Prepared preparedPath = mFullPathNodeMap.Prepare(fullPath, true);
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        DuplicateCheck check;
        {
            // The check and the filing in all three maps share one hold of the lock. Otherwise two
            // threads adding the same file could both find nothing and both file an entry, or a
            // reader could find the entry by one key and not by another.
            ST_CRITICAL_SECTION(lock, &mTableLock);
            check = CheckForDuplicateEntries(entry, preparedKey, preparedPath);
            if (check.mDuplicate) {
                return kDuplicateEntry;
            }
            // Also reached when only the parent-and-name key is present. SetAt then keeps the key
            // text already filed and points it at the new entry, and the prepared copy is freed
            // with `preparedKey`.
            if (!check.mFullPathCollision && !check.mIDCollision) {
                if (IsNodeTableIntegrityOn() && IsNodeTableIntegrityLoggingOn() && GetNodeMapEntryByParentIDAndNameString(preparedKey, __FILE__, __LINE__) != nullptr) {
                    QVLOG(NodeTable, Error,
                          "(VOL%08lX)) '%s' node_table::AddEntry() ID = %d, entry 0x%08lX, path '%s' already in "
                          "parentIDName element map (duplicate)...",
                          Vol(), VolName().c_str(), static_cast<int>(entry->GetID()), Ptr(entry), Narrow(fullPath).c_str());
                    ReportNodeTableCrash(entry, __FILE__, __LINE__);
                }
                // Cleared before the entry can be found, since writableEntry and getReadOnlyEntry
                // pass over a marked entry and would look again until their attempts ran out.
                entry->mMarkedForDeletion.store(false);
                MoveToBack(entry);
                // The maps store the bare pointer, and no reference is added in this method.
                mParentIDAndNameNodeMap.SetAt(preparedKey, entry);
                mItemIDNodeMap->SetAt(entry->GetID(), entry);
                mFullPathNodeMap.SetAt(preparedPath, entry);
                // The parent-and-name map stands for the size of the whole table. The count is
                // stored atomically so that it can be read without the lock; relaxed order is
                // enough for a plain number that guards no other data. With a high-water mark of
                // 500, a count of 480 leaves it alone and 501 raises it.
                const DWORD count = static_cast<DWORD>(mParentIDAndNameNodeMap.GetSize());
                mFiledCount.store(count, std::memory_order_relaxed);
                if (count > mHighWaterCount) {
                    mHighWaterCount = count;
                }
                QVLOG(NodeTable, Info,
                      "(VOL%08lX)) '%s' node_table::AddEntry() Finished inserting ID %d (entry 0x%08lX, '%s') into "
                      "node table, iterations = %d",
                      Vol(), VolName().c_str(), static_cast<int>(entry->GetID()), Ptr(entry),
                      Narrow(fullPath).c_str(), attempt);
                return kSuccess;
            }
        }
        // Stale entries hold one of the keys: take each out, then try again.
        if (check.mFullPathCollision) {
            CatNodeEntry* old = getWritableEntryByFullPath(fullPath);
            if (old == nullptr) {
                QVLOG(NodeTable, Info, "(VOL%08lX) Couldn't get writable entry from full path map", Vol());
            } else {
                ST_CRITICAL_SECTION(lock, &mTableLock);
                // The lock was free while `old` was being fetched, so another thread may already
                // have cleared the collision. Without this second check, an entry that is no
                // longer in the way could be removed.
                if (CheckForDuplicateEntries(entry, preparedKey, preparedPath).mFullPathCollision) {
                    QVLOG(NodeTable, Debug, "(VOL%08lX) '%s' already in FullPath map - removing old copy", Vol(),
                          Narrow(fullPath).c_str());
                    // Only noted in the log; the old entry is removed whether dirty or not.
                    if (!old->IsDirty()) {
                        QVLOG(NodeTable, Info, "(VOL%08lX) old entry with same full path ('%s') is not marked dirty",
                              Vol(), Narrow(fullPath).c_str());
                    }
                    // RemoveEntry is left with both the modify access and the reference that came
                    // with `old`. The other branch, which keeps the entry in the table, gives them
                    // back itself.
                    RemoveEntry(old, __FILE__, __LINE__);
                } else {
                    old->LeaveModifyAccess();
                    old->Release();
                }
            }
        }
        if (check.mIDCollision) {
            WString unusedKey;
            // The empty name selects the look-up by ID, which leaves `unusedKey` untouched.
            CatNodeEntry* old = getWritableEntry(entry->GetID(), WString(), unusedKey);
            if (old == nullptr) {
                QVLOG(NodeTable, Info, "(VOL%08lX) Couldn't get writable entry by id!", Vol());
            } else {
                ST_CRITICAL_SECTION(lock, &mTableLock);
                if (CheckForDuplicateEntries(entry, preparedKey, preparedPath).mIDCollision) {
                    QVLOG(NodeTable, Info,
                          "(VOL%08lX) An entry for ID %d already exists in the node table - removing this obsolete "
                          "entry (0x%08lX)",
                          Vol(), static_cast<int>(entry->GetID()), Ptr(old));
                    RemoveEntry(old, __FILE__, __LINE__);
                } else {
                    old->LeaveModifyAccess();
                    old->Release();
                }
            }
        }
    }
    QVLOG(NodeTable, Error, "(VOL%08lX)) '%s' node_table::AddEntry() Couldn't insert after %d iterations - giving up.",
          Vol(), VolName().c_str(), kMaxAttempts);
    // The same result as for an entry whose path can't be built, so a caller can't tell the two
    // apart. In both cases the new entry has not been filed.
    return kFileNotFound;
}

// ---------------------------------------------------------------------------
// Dirty marking

void node_table::setEntryDirty(const WString& fullPath, LONG state, const char* file, int line) {
    // Entered before the shutdown flag is read, so there is no gap between the test and the guard,
    // and held until every return below.
    StPublicOperation guard(this);
    if (mShuttingDown.load()) {
        QVLOG(NodeTable, Debug, "(VOL%08lX) Couldn't set entry dirty by path because we're shutting down.", Vol());
        return;
    }
    CatNodeEntry* entry = getEntryByFullPath(fullPath, true);
    if (entry == nullptr) {
        QVLOG(NodeTable, Debug,
              "(VOL%08lX) Couldn't get entry to mark dirty by fullPath '%s',  will try by ID, not necessarily bad.",
              Vol(), Narrow(fullPath).c_str());
        // The file may be filed under another path, so it is opened to learn its file ID, which
        // leads to the AFP ID. Asking only for attributes and sharing read, write and delete keeps
        // this open from getting in the way of other users of the file.
        HANDLE handle = NTOpenFileRelative(nullptr, fullPath, FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false,
                                           false, false, __FILE__, __LINE__);
        if (handle != INVALID_HANDLE_VALUE) {
            const UINT64 index = NTGetFileID(handle, __FILE__, __LINE__);
            NTCloseHandle(&handle, __FILE__, __LINE__);
            // An index of 0 means no file ID was obtained. That, or a null volume, gives
            // kAFPID_None and skips the look-up.
            const LONG id = index != 0 && mVolume != nullptr ? mVolume->GetIDFromIndex(index, false) : kAFPID_None;
            if (id != kAFPID_None) {
                entry = getEntryByID(id);
            }
        }
        if (entry == nullptr) {
            QVLOG(NodeTable, Debug, "(VOL%08lX) Couldn't get entry to mark dirty by ID '%s'; not necessarily bad.",
                  Vol(), Narrow(fullPath).c_str());
            return;
        }
    }
    // Runs without the table lock; the reference from whichever look-up succeeded keeps the entry
    // alive until the Release.
    entry->SetDirty(state, file, line);
    entry->Release();
}

void node_table::setEntryDirtyByID(LONG id, LONG state, const char* file, int line) {
    StPublicOperation guard(this);
    if (mShuttingDown.load()) {
        QVLOG(NodeTable, Debug, "(VOL%08lX) Couldn't set entry dirty by ID because we're shutting down.", Vol());
        return;
    }
    CatNodeEntry* entry = getEntryByID(id);
    // There is no fallback here as there is for a path: an ID that is not in the table is passed
    // over, as there is no entry to mark.
    if (entry != nullptr) {
        entry->SetDirty(state, file, line);
        entry->Release();
    }
}
