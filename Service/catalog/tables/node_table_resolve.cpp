// node_table: resolution of a client's (directory ID, name or AFP path)
// into a catalog node entry. The path is walked one name at a time
// (components are separated by NUL units; an empty component means the
// parent); each name is looked up in the table, brought up to date when
// its entry is dirty, recognised as a mangled name, or created.
#include "Service/catalog/tables/node_table.h"

#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Common/unicode_compare.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/base/server_settings.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <cstdio>

namespace {

std::string Narrow(const WString& text) { return Utf16ToUtf8(text); }

// Gives -1 for a unit that is not a hex digit, so a caller has to test the sign before it uses the
// value. Both letter cases are accepted, although HexFooNameMatches writes its tag in lower case.
int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

}  // namespace

// Reads the ID out of a mangled name: the hex digits after the last '#', up to the extension.
// "Report#1a2b.txt" gives 0x1a2b, which is 6699. The result is 0 when there is no '#' or no hex
// digit follows it. A number found here is only a candidate, since an ordinary name may contain a
// '#' too; HexFooNameMatches has to confirm it.
LONG node_table::HexFooNameID(const WString& name) {
    const std::size_t hash = name.rfind(u'#');
    if (hash == WString::npos) {
        return 0;
    }
    // Only a period after the '#' ends the number. In "a.b#1f" the last period stands before the
    // '#', so the digits run to the end of the name and give 31.
    std::size_t end = name.rfind(u'.');
    if (end == WString::npos || end < hash) {
        end = name.size();
    }
    DWORD id = 0;
    for (std::size_t i = hash + 1; i < end; ++i) {
        const int digit = HexDigit(name[i]);
        // The first unit that is not a hex digit ends the number and what was read so far counts:
        // "#12xy" gives 0x12. The second test stops before a shift that would push the top four
        // bits out of the 32-bit value, so digits beyond that point are ignored rather than
        // wrapped round.
        if (digit < 0 || id > 0x0FFFFFFF) {
            break;
        }
        id = (id << 4) | static_cast<DWORD>(digit);
    }
    // A value with its top bit set, such as "#80000000", turns negative here. The caller's
    // comparison with kAFPID_Root then rejects it in the same way as 0.
    return static_cast<LONG>(id);
}

// Checks a mangled name by building it anew from the entry's own long name and the ID, then
// comparing the whole result with the given name. The number in the tag alone proves nothing: the
// stem and the extension must also belong to the item that has this ID.
bool node_table::HexFooNameMatches(const WString& name, LONG id, const CatNodeEntry* entry) {
    WString longName = entry->GetLongName();
    ConvertToPrecomposed(longName);
    char tagText[24];
    // The cast through DWORD keeps a negative ID at eight hex digits at most, also where unsigned
    // long is 64 bits wide. The '#', the digits and the closing null therefore fit the buffer.
    const int tagLength = std::snprintf(tagText, sizeof tagText, "#%lx", static_cast<unsigned long>(static_cast<DWORD>(id)));
    const WString tag(tagText, tagText + tagLength);
    WString extension;
    GetRepresentableExtension(longName, extension);
    // The tag and the extension are kept whole and the stem gives way to them. With the five-unit
    // tag "#1a2b" and a four-unit extension, at most kMaxShortNameLength - 9 units are left for
    // the stem.
    const std::size_t room = kMaxShortNameLength - extension.size() - tag.size();
    const std::size_t keep = std::min(CountMacRomanRepresentable(longName), room);
    const WString mangled = longName.substr(0, keep) + tag + extension;
    return CompareNormalizedUnicode(mangled.c_str(), name.c_str(), false) == 0;
}

// Walks the path with currentID as the folder reached so far. Each component is tried as a table
// entry first, then as a mangled name, and is created last; whether holder is filled decides if
// the next way is tried. With eGotCatNodeEntry the holder has the final item under read access.
// The two early refusals leave holder as the caller passed it, while a failure during the walk
// leaves it empty.
LONG node_table::getCatNodeEntry(LONG directoryID, const WString& nameIn, catalog_volume* volume,
                                 CatNodeEntryRef& holder) {
    StPublicOperation guard(this);
    // The parent of the root is accepted only together with a name below it.
    if (directoryID == kAFPID_ParentOfRoot && nameIn.empty()) {
        QVLOG(NodeTable, Debug, "(VOL%08lX) '%s' node_table::getCatNodeEntry() Strange node table request for ID %d, name '%s'",
              Vol(), VolName().c_str(), static_cast<int>(directoryID), Narrow(nameIn).c_str());
        return eInvalidRequest;
    }
    WriteStatisticsWhenDue();
    if (mShuttingDown.load()) {
        QVLOG(NodeTable, Debug,
              "(VOL%08lX) '%s' node_table::getCatNodeEntry() Couldn't get entry because we're shutting down.", Vol(),
              VolName().c_str());
        return eShuttingDown;
    }
    // Most names are precomposed already: copied only when they are not.
    WString precomposed;
    // The reference may refer to the local buffer, so that buffer has to live as long as the walk
    // does.
    const WString& name = PrecomposedForm(nameIn, precomposed);
    // One leading NUL is skipped and does not count as an empty component. So NUL followed by "a"
    // means "a" in the starting folder, whereas two NULs followed by "a" go up to the parent first
    // and then down to "a".
    std::size_t position = !name.empty() && name[0] == u'\0' ? 1 : 0;
    LONG currentID = directoryID;
    LONG state = eFailedToFindCatNodeEntry;
    // A look-up by ID alone forms no key unless it makes the entry, and
    // then forms it at its size.
    WString key;
    if (!name.empty()) {
        key.reserve(kMaxComponentLength + 16);
    }
    // The test stands at the end because an empty name still needs one pass, which looks up
    // directoryID itself.
    do {
        // The entry of the previous component is given up before the next look-up, so the walk
        // does not hold read access to a folder while it works on an item inside it. Only
        // currentID is carried from one component to the next.
        holder.Release();
        key.clear();
        std::size_t end = name.find(u'\0', position);
        if (end == WString::npos) {
            end = name.size();
        }
        WString component = name.substr(position, end - position);
        // For "a", NUL, "b" the first pass takes units 0 to 1 and moves to position 2, the start
        // of "b". A single NUL at the end moves the position to the size of the name, so "a"
        // followed by NUL ends at "a" and does not go up to its parent.
        position = end < name.size() ? end + 1 : name.size();
        const bool last = position >= name.size();
        // A last space or period: the name as the disk holds it, then its
        // private form (what a client's name becomes; some callers give the
        // plain one for it). The second spelling changes the component in
        // place: no copy of a name that has one spelling.
        const char16_t lastUnit = component.empty() ? u'\0' : component.back();
        const std::size_t spellingCount = lastUnit == u' ' || lastUnit == u'.' ? 2 : 1;
        // The private spelling gets its turn only after the plain one has failed in every way,
        // creation included.
        for (std::size_t spelling = 0; spelling < spellingCount && !holder; ++spelling) {
            if (spelling == 1) {
                component.back() = lastUnit == u' ' ? kPrivateTrailingSpace : kPrivateTrailingPeriod;
            }
            key.clear();
            if (component.size() > kMaxComponentLength) {
                // Never cut: two long names with a common start would both
                // reach the item named by the start.
                QVLOG(NodeTable, Warn,
                      "(VOL%08lX) '%s' node_table::getCatNodeEntry() Request made for ID %d, name '%s' - name is too long - "
                      "refused",
                      Vol(), VolName().c_str(), static_cast<int>(currentID), Narrow(component).c_str());
                SetLastError(ERROR_INVALID_NAME);
                return eFailedToFindCatNodeEntry;
            }
            QVLOG(NodeTable, Debug,
                  "(VOL%08lX) '%s' node_table::getCatNodeEntry() Trying to get (but not create) entry for ID %d, name '%s'",
                  Vol(), VolName().c_str(), static_cast<int>(currentID), Narrow(component).c_str());
            // For a component with a name this call also prepares the key that
            // doCreateCatNodeEntry uses further down, so the look-up has to come first.
            doGetCatNodeEntry(currentID, component, volume, holder, key);
            if (holder) {
                volume->CountCacheHit();
            } else {
                QVLOG(NodeTable, Debug, "Couldn't find entry for ID %d, name '%s' - checking hex foo name",
                      static_cast<int>(currentID), Narrow(component).c_str());
                if (component.find(u'#') != WString::npos) {
                    const LONG candidate = HexFooNameID(component);
                    // Leaves out 0, which means no ID was found, as well as negative values, the
                    // root and the parent of the root.
                    if (candidate > kAFPID_Root) {
                        // A separate holder keeps an entry that fails the checks below from
                        // becoming the result. The outer holder then stays empty and the component
                        // is still tried as a plain name.
                        CatNodeEntryRef byID;
                        WString idKey;
                        doGetCatNodeEntry(candidate, WString(), volume, byID, idKey);
                        if (byID) {
                            // An ID is valid across the volume, so the parent must be checked as
                            // well as the name. If "Report#1a2b.txt" is asked for in folder 50 but
                            // item 6699 lies in folder 60, the entry is not accepted.
                            if (HexFooNameMatches(component, candidate, byID.Get()) && byID->GetParentID() == currentID) {
                                holder = std::move(byID);
                            }
                        } else {
                            QVLOG(NodeTable, Debug,
                                  "Found hex foo name, but couldn't find entry - will try to get or create entry for ID %d, "
                                  "name '%s'",
                                  static_cast<int>(candidate), Narrow(component).c_str());
                            // Creation by ID is tried only when the volume knows an index for the
                            // candidate. The component and currentID go along so that the same
                            // checks of name and parent are made on the new entry.
                            if (volume->GetIndexFromID(candidate) != kFileIndex_None) {
                                WString createKey;
                                doCreateCatNodeEntry(candidate, WString(), volume, holder, createKey, &component, currentID);
                            }
                        }
                        QVLOG(NodeTable, Debug, "Clearing parentIDNameBuffer '%s' after hex foo processing for ID %d, name '%s'",
                              Narrow(key).c_str(), static_cast<int>(currentID), Narrow(component).c_str());
                        key.clear();
                    }
                }
                if (!holder) {
                    QVLOG(NodeTable, Debug,
                          "Couldn't find by hex foo name - will try to get or create entry for ID %d, name '%s'",
                          static_cast<int>(currentID), Narrow(component).c_str());
                    // The returned outcome is not used in this method; a filled holder is the sign
                    // of success.
                    doCreateCatNodeEntry(currentID, component, volume, holder, key, nullptr, 0);
                }
            }
        }
        if (!holder) {
            state = eFailedToFindCatNodeEntry;
            break;
        }
        volume->CountCacheLookup();
        // An item found by name becomes the folder for the next component. With an empty component
        // the entry just found is currentID's own, and it serves to tell the parent's ID.
        if (!component.empty()) {
            currentID = holder->GetID();
        } else {
            currentID = holder->GetParentID();
            // In the middle of a path the parent's ID is enough, so its entry is fetched only when
            // the path ends here. The size test keeps an empty name and a single NUL out: both
            // have an empty component but mean the starting item itself. Two NULs mean its parent.
            if (last && name.size() >= 2) {
                holder.Release();
                key.clear();
                doGetCatNodeEntry(currentID, WString(), volume, holder, key);
                if (!holder) {
                    doCreateCatNodeEntry(currentID, WString(), volume, holder, key, nullptr, 0);
                }
            }
        }
        state = holder ? eGotCatNodeEntry : eFailedToFindCatNodeEntry;
    } while (position < name.size() && state == eGotCatNodeEntry);
    QVLOG(NodeTable, Debug, "(VOL%08lX) '%s' node_table::getCatNodeEntry() getCatNodeEntryState = '%s'", Vol(),
          VolName().c_str(), GetCatNodeEntryStateString(state));
    return state;
}

// Looks an entry up and does the work its dirty mark asks for before handing it out with read
// access. An empty holder means that there is no usable entry and the caller may create one. The
// refresh needs modify access, so the entry is taken out of the holder, switched over and put
// back.
void node_table::doGetCatNodeEntry(LONG id, const WString& name, catalog_volume* volume, CatNodeEntryRef& holder,
                                   WString& key) {
    QVLOG(NodeTable, Debug, "(VOL%08lX) '%s' node_table::doGetCatNodeEntry() Trying to get entry for ID %d, name '%s'",
          Vol(), VolName().c_str(), static_cast<int>(id), Narrow(name).c_str());
    getReadOnlyEntry(holder, id, name, key);
    if (holder && holder->IsDirty()) {
        QVLOG(NodeTable, Debug, "Got entry for ID %d, name '%s', but it's dirty - getting writable entry",
              static_cast<int>(id), Narrow(name).c_str());
        // Detach takes over the holder's reference without giving it up, which keeps the entry
        // alive while neither kind of access is held.
        CatNodeEntry* entry = holder.Detach();
        entry->LeaveReadAccess();
        // Read access is left before modify access is asked for, and other threads may act in
        // between. The deletion mark and the kind of dirt are therefore read only after modify
        // access is gained. If that fails, only the reference has to be given back.
        if (!entry->EnterModifyAccess()) {
            entry->Release();
            entry = nullptr;
        } else if (entry->mMarkedForDeletion.load()) {
            QVLOG(NodeTable, Debug, "Entry for ID %d, name '%s', was dirty, and marked for deletion",
                  static_cast<int>(id), Narrow(name).c_str());
            entry->LeaveModifyAccess();
            entry->Release();
            entry = nullptr;
        } else {
            // kNotDirty is a valid answer here: IsDirty was asked under read access, and another
            // thread may have done the work since then.
            const LONG dirty = entry->TakeDirty();
            // This test relies on the order of the dirty values: those from the first constant to
            // the second must all concern folders. A new value for files must not be placed
            // between them.
            if (IsNodeTableIntegrityOn() && dirty >= kFolderOffspringNameChangeNotification &&
                dirty <= kFolderOffspringCopiedFile) {
                ASSERT_LOG(entry->IsDirectory());
            }
            switch (dirty) {
            case kNotDirty: break;
            case kFolderBumpModificationTimeNotification:
            case kFolderBumpModificationTime: entry->RefreshModificationTime(); break;
            case kFolderOffspringNameChangeNotification:
            case kFolderOffspringNameChange:
                // A rename leaves the number of children unchanged, so the offspring count is not
                // marked dirty. The folder's enumerations are marked instead.
                Installed<CatalogEnumerationServices>::Get().SetDirectoryEnumerationsDirty(entry->GetFileIndex(),
                                                                                            volume->GetVolumeID());
                entry->RefreshModificationTime();
                break;
            case kFolderOffspringDeletedFileOrFolderNotification:
            case kFolderOffspringDeletedFileOrDirectory:
            case kFolderOffspringCreatedFileOrDirectoryNotification:
            case kFolderOffspringCreatedFile:
            case kFolderOffspringCreatedDirectory:
            case kFolderOffspringMovedInFolderOrFile:
            case kFolderOffspringCopiedFile:
                // The directory check above runs only while integrity checking is on, so the kind
                // of entry has to be tested here in its own right.
                if (entry->IsDirectory()) {
                    entry->SetOffspringCountDirty();
                }
                entry->RefreshModificationTime();
                break;
            case kEntryNeedsFullRefresh: entry->FullRefresh(false); break;
            case kEntryNeedsFullRefreshPlusFinderInfo: entry->FullRefresh(true); break;
            case kEntryNeedsRemoval:
                QVLOG(NodeTable, Debug, "Got writable entry for ID %d, name '%s' and it needs removal",
                      static_cast<int>(id), Narrow(name).c_str());
                RemoveEntry(entry, __FILE__, __LINE__);
                // The pointer is not used again after RemoveEntry. Setting it to null skips the
                // return to read access and leads to a new look-up below.
                entry = nullptr;
                break;
            default:
                QVLOG(NodeTable, Error, "(VOL%08lX) Invalid dirty type  for ID %d, name '%s': dirty type = %d", Vol(),
                      static_cast<int>(id), Narrow(name).c_str(), static_cast<int>(dirty));
                if (IsNodeTableIntegrityOn()) {
                    ASSERT_LOG(dirty <= kEntryNeedsRemoval);
                    ReportNodeTableCrash(entry, __FILE__, __LINE__);
                }
                break;
            }
        }
        // An entry with an unknown dirty value also comes through here and is handed out without a
        // refresh; only a null pointer marks an entry as lost.
        if (entry != nullptr) {
            entry->LeaveModifyAccess();
            entry->EnterReadAccess();
            holder.Adopt(entry);
        } else {
            // The old entry could not be used, but another thread may have put a new one in its
            // place, so the table is asked once more before the caller is told there is none.
            getReadOnlyEntry(holder, id, name, key);
        }
    }
    if (IsDebugLevelEnabled(eDebugCategory_NodeTable, eDebugLevel_Debug)) {
        if (holder) {
            LogNodeTableDebug("(VOL%08lX) '%s' node_table::doGetCatNodeEntry() Found a non-dirty entry for ID %d, name '%s'",
                              Vol(), VolName().c_str(), static_cast<int>(id), Narrow(name).c_str());
        } else {
            LogNodeTableDebug("Couldn't find entry for ID %d, name '%s', returning NULL entry ", static_cast<int>(id),
                              Narrow(name).c_str());
        }
    }
}

// Builds an entry, checks that it is the item asked for, and inserts it in the table. If another
// thread was quicker, that thread's entry is returned instead. mangledName is null for an ordinary
// creation, and parentIDToCompare is then not looked at. The checks come before insertion, so a
// wrong item does not reach the table.
LONG node_table::doCreateCatNodeEntry(LONG id, const WString& name, catalog_volume* volume, CatNodeEntryRef& holder,
                                      WString& key, const WString* mangledName, LONG parentIDToCompare) {
    QVLOG(NodeTable, Debug, "(VOL%08lX) doCreateCatNodeEntry() ENTERING... Trying to create entry for ID %d, name '%s'",
          Vol(), static_cast<int>(id), Narrow(name).c_str());
    // This value is what the caller gets when every attempt meets a duplicate that has vanished
    // again by the time it is looked up.
    LONG outcome = eCreateCatNodeEntryStateUnknown;
    int attempt = 1;
    bool stop = false;
    // A new attempt is made only after a vanished duplicate; all other failures are final. A break
    // inside the switch leaves just the switch, so those cases set stop, while the checks before
    // it leave the loop directly.
    for (; attempt <= kMaxAttempts && !stop; ++attempt) {
        auto* entry = new CatNodeEntry(id, name, volume);
        auto discard = [](CatNodeEntry* unused) {
            unused->Release();  // the creator's reference
            delete unused;
        };
        if (!entry->IsInitialized()) {
            QVLOG(NodeTable, Info, "(VOL%08lX) doCreateCatNodeEntry() Couldn't initialize entry for ID %d, name '%s', iterations = %d",
                  Vol(), static_cast<int>(id), Narrow(name).c_str(), attempt);
            delete entry;
            outcome = eNewEntryFailedToInitialize;
            break;
        }
        if (id == kAFPID_ParentOfRoot || (!key.empty() && name.empty())) {
            // The name on disk may differ from the one the client used.
            key.clear();
            FormParentIDAndNameStringForEntry(entry, key);
        } else if (!key.empty() && !entry->NodeNameMatches(name)) {
            // A client may use the short 8.3 alias of an item whose long name is different. Twelve
            // units are eight for the stem, one for the period and three for the extension, as in
            // "PROGRA~1.TXT". Such a name is accepted by its shape alone, and only if the server
            // setting allows it.
            if (GetServerAllows8Dot3Names() && name.size() <= 12 && name.find(u'~') != WString::npos) {
                QVLOG(NodeTable, Info,
                      "(VOL%08lX) doCreateCatNodeEntry() ID %d, after creation itemName '%s' does not match mLongName "
                      "'%s', but mLongName is in 8.3 format, so we're assuming it's a match - proceeding",
                      Vol(), static_cast<int>(id), Narrow(name).c_str(), Narrow(entry->GetLongName()).c_str());
            } else {
                QVLOG(NodeTable, Info,
                      "(VOL%08lX) doCreateCatNodeEntry() ID %d, after creation itemName '%s' does not match mLongName '%s'",
                      Vol(), static_cast<int>(id), Narrow(name).c_str(), Narrow(entry->GetLongName()).c_str());
                discard(entry);
                outcome = eItemNameDoesNotMatchEntryLongName;
                break;
            }
        } else if (key.empty() && !name.empty() && IsNodeTableIntegrityOn()) {
            ASSERT_LOG(name.empty());
        }
        bool matchedMangled = false;
        // The new entry must pass the same two tests that getCatNodeEntry applies to one already
        // in the table. Name and parent have separate outcomes, so a right name in the wrong
        // folder can be told from a name that does not fit.
        if (mangledName != nullptr) {
            const bool matches = HexFooNameMatches(*mangledName, id, entry);
            if (matches && entry->GetParentID() == parentIDToCompare) {
                QVLOG(NodeTable, Info, "hexFooName matched and entry Parent ID %ld matches parentIdToCompare",
                      static_cast<long>(entry->GetParentID()));
                matchedMangled = true;
            } else if (matches) {
                QVLOG(NodeTable, Info, "hexFooName matched, but entry Parent ID %ld does not match parentIdToCompare %ld",
                      static_cast<long>(entry->GetParentID()), static_cast<long>(parentIDToCompare));
                discard(entry);
                outcome = eMatchedHexFooNameButWrongParentFolder;
                break;
            } else {
                QVLOG(NodeTable, Info,
                      "(VOL%08lX) doCreateCatNodeEntry() Couldn't match hex foo name for entry for ID %d, name '%s', "
                      "iterations = %d",
                      Vol(), static_cast<int>(id), Narrow(name).c_str(), attempt);
                discard(entry);
                outcome = eFailedHexFooNameMatch;
                break;
            }
        }
        // The holder takes over the creator's reference, with read access.
        holder.Release();
        // Read access is entered before AddEntry makes the entry visible to other threads, so none
        // of them can gain modify access to it before the caller has used it.
        entry->EnterReadAccess();
        holder.Adopt(entry);
        switch (AddEntry(entry, key)) {
        case kSuccess:
            QVLOG(NodeTable, Info,
                  "(VOL%08lX) doCreateCatNodeEntry() For entry for ID %d, name '%s', iterations = %d, created and "
                  "inserted new entry in node table.",
                  Vol(), static_cast<int>(id), Narrow(name).c_str(), attempt);
            outcome = matchedMangled ? eCreatedNewEntryMatchedHexFooNameAndParentFolder : eCreatedNewEntry;
            stop = true;
            break;
        case kFileNotFound:
            // The holder has to let go before the entry is deleted; otherwise it would keep a
            // pointer to freed memory and release the reference a second time.
            holder.Detach();
            entry->LeaveReadAccess();
            discard(entry);
            QVLOG(NodeTable, Error,
                  "(VOL%08lX) doCreateCatNodeEntry() Couldn't create and insert entry for ID %d, name '%s', iterations "
                  "= %d, (full path is BAD)",
                  Vol(), static_cast<int>(id), Narrow(name).c_str(), attempt);
            outcome = eFullPathIsBad;
            stop = true;
            break;
        case kDuplicateEntry: {
            WString existingName;
            // The name must be read before the entry is discarded. The long name on disk is used
            // because the client may have given an 8.3 alias, and it is precomposed like the names
            // getCatNodeEntry looks up. After a request by ID alone it stays empty, and the
            // look-up goes by ID again.
            if (!name.empty()) {
                existingName = entry->GetLongName();
                ConvertToPrecomposed(existingName);
            }
            holder.Detach();
            entry->LeaveReadAccess();
            discard(entry);
            doGetCatNodeEntry(id, existingName, volume, holder, key);
            // The duplicate may have been removed between AddEntry and this look-up. In that case
            // stop stays false and the next attempt builds a new entry.
            if (holder) {
                outcome = matchedMangled ? eFoundDuplicateEntryMatchedHexFooNameAndParentFolder : eFoundDuplicateEntry;
                stop = true;
            } else if (IsNodeTableIntegrityLoggingOn()) {
                QVLOG(NodeTable, Info,
                      "Couldn't add entry because of duplicate, but now duplicate is not found.  iteration = %d, parentID "
                      "= %d, entryName = '%s'%s",
                      attempt, static_cast<int>(id), Narrow(existingName).c_str(),
                      attempt == kMaxAttempts - 1 ? " Trying one last time."
                      : attempt == kMaxAttempts ? " Giving up."
                                                : "");
            }
            break;
        }
        }
    }
    // When stop ends the loop, attempt has already been raised once more, hence the minus one:
    // success at the first attempt leaves it at 2 and 1 is logged.
    if (holder) {
        QVLOG(NodeTable, Debug,
              "(VOL%08lX) doCreateCatNodeEntry() EXITING... For entry for parent ID %d, name '%s', iterations = %d, "
              "(result = %s)",
              Vol(), static_cast<int>(id), Narrow(name).c_str(), attempt - 1, GetCreateStateAsString(outcome));
    } else if (attempt > kMaxAttempts && !stop) {
        QVLOG(NodeTable, Error,
              "(VOL%08lX) doCreateCatNodeEntry() EXITING... Couldn't create entry for parent ID %d, name '%s' after %d "
              "iterations - giving up, (result = %s)",
              Vol(), static_cast<int>(id), Narrow(name).c_str(), kMaxAttempts, GetCreateStateAsString(outcome));
    }
    return outcome;
}
