// The registry API over the SQLite store: key handles, path resolution,
// narrow/wide conversion and the Windows error contract of each call.
#include "platform/registry.h"

#include "platform/access_check.h"
#include "platform/paths.h"
#include "platform/registry_change_stamp.h"
#include "platform/registry_store.h"
#include "platform/security_posix.h"
#include "platform/token.h"
#include "platform/win_errors.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

// Gives callers handles to keys, each standing for a store, a key ID and a set of access rights.
// The A and W variants turn names into UTF-8 and pass them to shared Impl functions, which resolve
// the handle and then do their work inside one store transaction. A client's identity is checked
// against key descriptors when a key is opened or created; value and enumeration calls afterwards
// only compare the rights kept in the handle. The handle table is shared by the process's threads
// under one mutex, and an entry lives from the open or create until RegCloseKey.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "registry data is stored little-endian as on Windows");

namespace {

constexpr LONG kSuccess = ERROR_SUCCESS;

// What a handle stands for. The key is held by ID, not by path, so nothing here notices when the
// key is deleted; OnExistingKey asks the store again for that reason. The shared pointer keeps the
// store alive for as long as the handle or a copy of it exists.
struct KeyHandle {
    std::shared_ptr<RegistryStore> mStore;
    RegKeyId mKey = kRegistryRootKeyId;
    // The rights asked for when the key was opened or created. ResolveWithAccess compares them bit
    // by bit, without looking at a descriptor again.
    DWORD mAccess = 0;
};

// Open handles. A handle value is the address of its record; a value not
// in the table is refused, so a stale or forged handle cannot reach memory.
struct HandleTable {
    // Guards the map and the reading of the records it points to. Store work is done on a copy of
    // the record after the lock is released.
    std::mutex mMutex;
    // Owns the records: NewHandle allocates them and RegCloseKey deletes them. HKEY_LOCAL_MACHINE
    // is handled apart and has no entry.
    std::unordered_map<HKEY, KeyHandle*> mHandles;
};

HandleTable& Handles() {
    static auto* sTable = new HandleTable();  // outlives static destruction
    return *sTable;
}

// Turns a handle into a copy of its record. The copy is made under the lock, so another thread may
// close the handle at once afterwards and the caller still holds a valid store pointer and key ID.
LONG ResolveHandle(HKEY key, KeyHandle* out) {
    // The predefined root needs no opening: it stands for the root key of the shared store with
    // full rights. If the store cannot be opened, its own error is returned, not
    // ERROR_INVALID_HANDLE.
    if (key == HKEY_LOCAL_MACHINE) {
        LONG error = kSuccess;
        out->mStore = RegistryStore::Shared(RegistryStorePath(), &error);
        out->mKey = kRegistryRootKeyId;
        out->mAccess = KEY_ALL_ACCESS;
        return out->mStore ? kSuccess : error;
    }
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.mMutex);
    auto found = table.mHandles.find(key);
    // The value is only looked up, never dereferenced, before it is known to be in the table.
    if (key == nullptr || found == table.mHandles.end()) {
        return ERROR_INVALID_HANDLE;
    }
    *out = *found->second;
    return kSuccess;
}

// Requires each bit of `needed`: a handle holding only KEY_QUERY_VALUE fails a call that needs
// KEY_SET_VALUE. A `needed` of 0 accepts a handle with any rights. An unknown handle keeps its
// ERROR_INVALID_HANDLE, since rights are compared only once it has resolved.
LONG ResolveWithAccess(HKEY key, DWORD needed, KeyHandle* out) {
    const LONG result = ResolveHandle(key, out);
    if (result == kSuccess && (out->mAccess & needed) != needed) {
        return ERROR_ACCESS_DENIED;
    }
    return result;
}

// Work done on one key inside a single store transaction.
using KeyWork = std::function<LONG(RegistryTransaction&, RegKeyId)>;

// Runs `work` on the key behind `key` once the handle has `needed` access.
// The key is checked again inside the transaction: another handle may have
// deleted it since this one was opened.
LONG OnExistingKey(HKEY key, DWORD needed, bool write, const KeyWork& work) {
    KeyHandle handle;
    const LONG status = ResolveWithAccess(key, needed, &handle);
    if (status != kSuccess) {
        return status;
    }
    // The lambda's result is the transaction's result, so a missing key ends the call with the
    // store's error before `work` runs. The references it captures are good because the
    // transaction runs within this call.
    auto inKey = [&](RegistryTransaction& t) {
        const LONG exists = t.KeyExists(handle.mKey);
        return exists == kSuccess ? work(t, handle.mKey) : exists;
    };
    return write ? handle.mStore->Write(inKey) : handle.mStore->Read(inKey);
}

LONG ReadExistingKey(HKEY key, DWORD needed, const KeyWork& work) {
    return OnExistingKey(key, needed, false, work);
}

LONG WriteExistingKey(HKEY key, DWORD needed, const KeyWork& work) {
    return OnExistingKey(key, needed, true, work);
}

// Makes the record and enters it in the table, which owns it from then on. It is called only after
// the transaction has succeeded, so a failed open or create leaves no record behind.
HKEY NewHandle(const std::shared_ptr<RegistryStore>& store, RegKeyId keyId, DWORD access) {
    auto* record = new KeyHandle{store, keyId, access};
    HKEY handle = reinterpret_cast<HKEY>(record);
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.mMutex);
    table.mHandles.emplace(handle, record);
    return handle;
}

}  // namespace

// Splits a key path at its backslashes. One trailing backslash is allowed
// (paths such as "Software\...\5.0\" are written that way); an empty
// component anywhere else is refused.
LONG SplitRegistryKeyPath(const std::string& path, std::vector<std::string>* components) {
    components->clear();
    // An empty path is valid and gives no components, which the callers take as the key behind the
    // handle itself.
    if (path.empty()) {
        return kSuccess;
    }
    std::string trimmed = path;
    // Only one backslash is taken off. "A\B\" gives A and B, while "A\B\\" still ends in an empty
    // component and is refused, and so is a lone "\", which becomes an empty string here.
    if (trimmed.back() == '\\') {
        trimmed.pop_back();
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t end = trimmed.find('\\', start);
        std::string component = trimmed.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component.empty()) {
            return ERROR_BAD_PATHNAME;
        }
        // The limit holds for each component, not for the whole path. Components found before a
        // refused one stay in the output, so callers use it only on success.
        if (RegistryNameLength(component) > kRegistryMaxKeyNameLength) {
            return ERROR_INVALID_PARAMETER;
        }
        components->push_back(std::move(component));
        if (end == std::string::npos) {
            return kSuccess;
        }
        start = end + 1;
    }
}

namespace {

// A null name becomes an empty one. For a value that is the key's unnamed default value, and for
// an open or create it is the key behind the handle; calls for which null means something else
// test for it before they come here.
std::string NarrowName(const char16_t* name) { return name == nullptr ? std::string() : Utf16ToUtf8(name); }

std::string NarrowName(const char* name) { return name == nullptr ? std::string() : std::string(name); }

// The types whose data is text, and so the only ones converted for narrow callers. Data of other
// types passes through byte for byte.
bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Lays UTF-16 units out as raw bytes in memory order, two for each unit, which is why the byte
// order is asserted above. Three units give 6 bytes.
std::vector<BYTE> WideBytes(const WString& text) {
    std::vector<BYTE> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// String data crossing the narrow API is converted as Windows converts it
// from and to the ANSI code page, which is UTF-8 here; NULs are kept.
std::vector<BYTE> NarrowDataToStored(const BYTE* data, DWORD size) {
    // The length is given explicitly, so a terminating NUL and the NULs between REG_MULTI_SZ
    // strings are converted like other characters: "ab" with its NUL, 3 bytes, is stored as 6.
    return WideBytes(Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size)));
}

// The reverse of NarrowDataToStored. Only whole UTF-16 units are converted, so 5 stored bytes give
// 2 units. The result's size can differ from half the stored size, because a character outside
// ASCII takes more than one UTF-8 byte.
std::vector<BYTE> StoredDataToNarrow(const std::vector<BYTE>& data) {
    WString wide(data.size() / 2, u'\0');
    std::memcpy(wide.data(), data.data(), wide.size() * 2);
    const std::string narrow = Utf16ToUtf8(wide);
    return std::vector<BYTE>(narrow.begin(), narrow.end());
}

// Keys' generic rights.
const GENERIC_MAPPING kKeyGenericMapping = {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};

// The descriptor that governs `key`: its own, or what it inherits (level
// by level) from the nearest key above it that has one; `found` false
// when none has.
LONG GoverningDescriptor(RegistryTransaction& t, RegKeyId key, SecurityDescriptor* sd, bool* found) {
    *found = false;
    std::vector<BYTE> bytes;
    // Walks up from the key until a descriptor turns up. With A\B\C and a descriptor only on A, C
    // and B answer ERROR_FILE_NOT_FOUND and the loop stops at A with `levels` at 2; a key with its
    // own descriptor stops at 0.
    RegKeyId current = key;
    int levels = 0;
    // The bound keeps a damaged store (a cycle) from looping forever.
    for (;; ++levels) {
        LONG step = t.KeySecurity(current, &bytes);
        if (step == kSuccess) {
            break;
        }
        if (step != ERROR_FILE_NOT_FOUND) {
            return step;
        }
        // The root has no parent to ask. Reaching it without a descriptor is a success with
        // `found` still false, and CheckKeyAccess then lets the client through.
        if (current == kRegistryRootKeyId) {
            return kSuccess;
        }
        if (levels > 4096) {
            return ERROR_REGISTRY_IO_FAILED;
        }
        step = t.ParentOf(current, &current);
        if (step != kSuccess) {
            return step;
        }
    }
    *found = true;
    if (DecodeSecurityDescriptor(bytes, sd) != ERROR_SUCCESS) {
        // A damaged descriptor lets no client in.
        sd->mOwner.reset();
        // An empty DACL grants nothing, whereas an absent one would grant everything. The owner is
        // removed as well, because Windows access rules give an owner some rights that no DACL
        // entry has to name. `found` stays true, so the client is refused by the normal access
        // check.
        sd->SetDacl(Acl());
        return kSuccess;
    }
    // Each pass replaces the DACL with what a child would inherit from it, so the result of one
    // level is the parent of the next. For A\B\C above that is two passes, the first for B and the
    // second for C. Doing it once would be wrong where entries do not pass on beyond the first
    // child.
    for (int i = 0; i < levels; ++i) {
        const Sid owner = sd->mOwner.value_or(Sid());
        const Sid group = sd->mGroup.value_or(Sid());
        sd->SetDacl(InheritedDacl(*sd, true, owner, group));
    }
    return kSuccess;
}

// Who the calling thread acts for, when it is a client (see the header);
// none for the service's own threads. Made before a transaction begins:
// the SIDs may need the store themselves (the machine SID).
std::optional<AccessSubject> ClientSubject() {
    // A thread without a token, or with a token for user ID 0, is the service itself. It yields no
    // subject, and CheckKeyAccess grants it access without reading descriptors.
    const TokenRef token = GetThreadToken();
    if (!token || token->mUid == 0) {
        return std::nullopt;
    }
    return SubjectForToken(*token);
}

// Whether `client` may have `access` to `key`.
LONG CheckKeyAccess(RegistryTransaction& t, RegKeyId key, DWORD access, const std::optional<AccessSubject>& client) {
    // The three outcomes are kept apart: the service and keys without a governing descriptor
    // succeed, a store error is returned as it is, and a refusal by the descriptor becomes
    // ERROR_ACCESS_DENIED.
    if (!client) {
        return kSuccess;
    }
    SecurityDescriptor sd;
    bool found = false;
    const LONG step = GoverningDescriptor(t, key, &sd, &found);
    if (step != kSuccess || !found) {
        return step;
    }
    ACCESS_MASK granted = 0;
    return SeAccessCheck(sd, *client, access, kKeyGenericMapping, &granted) == STATUS_SUCCESS
               ? kSuccess
               : static_cast<LONG>(ERROR_ACCESS_DENIED);
}

// Runs as a chain in which each step needs the one before it to have succeeded. The output handle
// is set to null first, so after a failure the caller never holds an old value that looks open.
LONG OpenKeyImpl(HKEY key, const std::string& subKey, DWORD access, PHKEY result) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    std::vector<std::string> components;
    LONG status = SplitRegistryKeyPath(subKey, &components);
    KeyHandle parent;
    if (status == kSuccess) {
        status = ResolveHandle(key, &parent);
    }
    RegKeyId found = 0;
    const std::optional<AccessSubject> client = ClientSubject();
    if (status == kSuccess) {
        status = parent.mStore->Read(
            [&](RegistryTransaction& t) {
                // The path is resolved and the access checked in the same transaction, so the key
                // that was checked is the key whose ID goes into the handle.
                const LONG step = t.Resolve(parent.mKey, components, &found);
                return step == kSuccess ? CheckKeyAccess(t, found, access, client) : step;
            });
    }
    if (status == kSuccess) {
        *result = NewHandle(parent.mStore, found, access);
    }
    return status;
}

// Opens the key at the path, making each missing component on the way. The whole path is handled
// in one write transaction, so a refusal partway leaves none of the new keys behind.
LONG CreateKeyImpl(HKEY key, const std::string& subKey, DWORD access, const SECURITY_ATTRIBUTES* attributes,
                   PHKEY result, DWORD* disposition) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    std::vector<std::string> components;
    LONG status = SplitRegistryKeyPath(subKey, &components);
    KeyHandle parent;
    if (status == kSuccess) {
        // An empty path can only open the key behind the handle, so no right to create is asked
        // for. Any other path needs KEY_CREATE_SUB_KEY on the starting handle, even when the key
        // turns out to exist.
        status = components.empty() ? ResolveHandle(key, &parent)
                                    : ResolveWithAccess(key, KEY_CREATE_SUB_KEY, &parent);
    }
    RegKeyId current = parent.mKey;
    bool created = false;
    const std::optional<AccessSubject> client = ClientSubject();
    if (status == kSuccess) {
        status = parent.mStore->Write([&](RegistryTransaction& t) {
            // Covers a key deleted since its handle was opened. It also decides the result for an
            // empty path, where the loop does not run.
            LONG step = t.KeyExists(current);
            bool madeOne = false;
            for (std::size_t i = 0; step == kSuccess && i < components.size(); ++i) {
                // Kept because CreateChild overwrites `current` with the child, and the right to
                // create belongs to the key above it.
                const RegKeyId above = current;
                step = t.CreateChild(current, components[i], &current, &created);
                // Only the first new key needs the check, since those below it hang under keys
                // this call has just made. For A\B\C with only A present, making B checks
                // KEY_CREATE_SUB_KEY on A, and making C checks nothing more.
                if (step == kSuccess && created && !madeOne) {
                    madeOne = true;  // a failed check rolls the new keys back
                    step = CheckKeyAccess(t, above, KEY_CREATE_SUB_KEY, client);
                }
            }
            if (step != kSuccess) {
                return step;
            }
            // `created` holds the answer for the last component, because a key below a new one
            // must be new too. A key that was already there must grant the rights asked for, and
            // its descriptor is left alone even if the caller passed one.
            if (!created) {
                return CheckKeyAccess(t, current, access, client);
            }
            if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr) {
                // An empty encoding means the descriptor could not be encoded. The error ends the
                // transaction, so the key is not left in place without the descriptor the caller
                // wanted.
                const std::vector<BYTE> bytes = EncodeSecurityDescriptor(*attributes->lpSecurityDescriptor);
                if (bytes.empty()) {
                    return static_cast<LONG>(ERROR_INVALID_SECURITY_DESCR);
                }
                return t.SetKeySecurity(current, bytes);
            }
            return step;
        });
    }
    if (status == kSuccess) {
        *result = NewHandle(parent.mStore, current, access);
        if (disposition != nullptr) {
            *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        }
    }
    return status;
}

// Hands a value read from the store to the caller the Windows way: its
// type, and its data when the buffer is large enough (ERROR_MORE_DATA with
// the size needed when not); strings in UTF-8 for the narrow calls.
LONG CopyValueOut(RegValueRecord& value, bool narrow, DWORD* type, BYTE* data, DWORD* dataSize) {
    if (data != nullptr && dataSize == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // The data is moved out of `value` when no conversion is needed, so the record must not be
    // used for its data after this call. Sizes below are those of the converted bytes, not of the
    // stored ones.
    const std::vector<BYTE> bytes =
        narrow && IsStringType(value.mType) ? StoredDataToNarrow(value.mData) : std::move(value.mData);
    if (type != nullptr) {
        *type = value.mType;
    }
    // With 10 bytes to return and a buffer of 4, `*dataSize` becomes 10 and the buffer is left
    // untouched; the type has already been given. A null `data` skips this test and gets the size
    // with success, which is how callers ask how much to allocate.
    if (data != nullptr && *dataSize < bytes.size()) {
        *dataSize = static_cast<DWORD>(bytes.size());
        return ERROR_MORE_DATA;
    }
    if (data != nullptr && !bytes.empty()) {
        std::memcpy(data, bytes.data(), bytes.size());
    }
    if (dataSize != nullptr) {
        *dataSize = static_cast<DWORD>(bytes.size());
    }
    return kSuccess;
}

LONG QueryValueImpl(HKEY key, const std::string& name, bool narrow, DWORD* type, BYTE* data, DWORD* dataSize) {
    // Tested before the store is read, so a bad argument is reported even when the value does not
    // exist. CopyValueOut tests it again for the enumeration calls, which reach it by another way.
    if (data != nullptr && dataSize == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    RegValueRecord value;
    const LONG status = ReadExistingKey(key, KEY_QUERY_VALUE, [&](RegistryTransaction& t, RegKeyId target) {
        return t.GetValue(target, name, &value);
    });
    return status == kSuccess ? CopyValueOut(value, narrow, type, data, dataSize) : status;
}

// Takes data already in its stored form, with text as UTF-16; the conversion belongs to the narrow
// caller. An over-long name is refused before any transaction starts.
LONG SetValueImpl(HKEY key, const std::string& name, DWORD type, const std::vector<BYTE>& stored) {
    if (RegistryNameLength(name) > kRegistryMaxValueNameLength) {
        return ERROR_INVALID_PARAMETER;
    }
    return WriteExistingKey(key, KEY_SET_VALUE, [&](RegistryTransaction& t, RegKeyId target) {
        return t.SetValue(target, name, type, stored.data(), stored.size());
    });
}

LONG DeleteValueImpl(HKEY key, const std::string& name) {
    return WriteExistingKey(key, KEY_SET_VALUE, [&](RegistryTransaction& t, RegKeyId target) {
        return t.DeleteValue(target, name);
    });
}

// Deletes `subKey` of `key` (the key itself when empty); with `tree` also
// everything below it, otherwise only a key without sub-keys.
LONG DeleteKeyImpl(HKEY key, const std::string& subKey, bool tree) {
    std::vector<std::string> components;
    LONG status = SplitRegistryKeyPath(subKey, &components);
    KeyHandle handle;
    if (status == kSuccess) {
        status = ResolveHandle(key, &handle);
    }
    if (status != kSuccess) {
        return status;
    }
    return handle.mStore->Write([&](RegistryTransaction& t) {
        RegKeyId target = 0;
        LONG step = t.Resolve(handle.mKey, components, &target);
        DWORD children = 0;
        // A tree delete skips the count and leaves `children` at 0, so the test below passes.
        // Counting in the same transaction as the delete means no sub-key can be added in between.
        if (step == kSuccess && !tree) {
            step = t.CountChildren(target, &children);
        }
        if (step == kSuccess && children != 0) {
            step = ERROR_ACCESS_DENIED;
        }
        return step == kSuccess ? t.DeleteKey(target) : step;
    });
}

// Copies a name into a caller's buffer of `*size` units (NUL included);
// ERROR_MORE_DATA when it does not fit. On success `*size` is the length.
template <typename Char, typename String>
LONG CopyName(const String& name, Char* buffer, DWORD* size) {
    // Unlike the data of a value, a name has no way to ask for its size: both pointers are
    // required.
    if (buffer == nullptr || size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // The name "abc" needs a `*size` of at least 4 and leaves 3 in it on success. When it does not
    // fit, `*size` is not changed, so the caller has to choose a larger buffer itself.
    if (name.size() + 1 > *size) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.data(), name.size() * sizeof(Char));
    buffer[name.size()] = 0;
    *size = static_cast<DWORD>(name.size());
    return kSuccess;
}

// Keys carry no class here, so a caller who asks gets an empty string of length 0. The terminator
// is written only if the buffer has room for it.
template <typename Char>
void ClearClass(Char* keyClass, DWORD* classSize) {
    if (keyClass != nullptr && classSize != nullptr && *classSize > 0) {
        keyClass[0] = 0;
    }
    if (classSize != nullptr) {
        *classSize = 0;
    }
}

// The index counts within the key's state at this one call. Each call is a transaction of its own,
// so keys added or deleted between calls can shift what an index refers to.
LONG EnumKeyImpl(HKEY key, DWORD index, RegKeyRecord* child) {
    return ReadExistingKey(key, KEY_ENUMERATE_SUB_KEYS, [&](RegistryTransaction& t, RegKeyId target) {
        return t.ChildAt(target, index, child);
    });
}

LONG EnumValueImpl(HKEY key, DWORD index, RegValueRecord* value) {
    return ReadExistingKey(key, KEY_QUERY_VALUE, [&](RegistryTransaction& t, RegKeyId target) {
        return t.ValueAt(target, index, value);
    });
}

// Totals gathered by QueryInfoImpl. The zeros matter: the maximums grow from them, and a key
// without sub-keys or values reports 0. Name lengths leave out the terminating NUL, so a buffer
// for CopyName needs one unit more.
struct KeyInfoResult {
    DWORD mSubKeys = 0;
    DWORD mMaxSubKeyLength = 0;
    DWORD mValues = 0;
    DWORD mMaxValueNameLength = 0;
    DWORD mMaxValueLength = 0;
    INT64 mLastWrite = 0;
};

LONG QueryInfoImpl(HKEY key, bool narrow, KeyInfoResult* info) {
    KeyHandle handle;
    LONG status = ResolveWithAccess(key, KEY_QUERY_VALUE, &handle);
    std::vector<RegKeyRecord> children;
    std::vector<RegValueRecord> values;
    RegKeyRecord self;
    if (status == kSuccess) {
        // The key, its children and its values are read in one transaction, so the counts and the
        // maximums describe the same moment. The measuring is done afterwards, outside it.
        status = handle.mStore->Read([&](RegistryTransaction& t) {
            LONG step = t.KeyInfo(handle.mKey, &self);
            if (step == kSuccess) {
                step = t.ListChildren(handle.mKey, &children);
            }
            return step == kSuccess ? t.ListValues(handle.mKey, &values) : step;
        });
    }
    if (status != kSuccess) {
        return status;
    }
    // Lengths are in the caller's own units: UTF-8 bytes for the narrow call, RegistryNameLength
    // for the wide one.
    auto length = [narrow](const std::string& name) {
        return static_cast<DWORD>(narrow ? name.size() : RegistryNameLength(name));
    };
    info->mSubKeys = static_cast<DWORD>(children.size());
    info->mValues = static_cast<DWORD>(values.size());
    info->mLastWrite = self.mLastWrite;
    for (const RegKeyRecord& child : children) {
        info->mMaxSubKeyLength = std::max(info->mMaxSubKeyLength, length(child.mName));
    }
    for (const RegValueRecord& value : values) {
        info->mMaxValueNameLength = std::max(info->mMaxValueNameLength, length(value.mName));
        // Text is converted just to measure it, because the narrow size cannot be worked out from
        // the stored one. The plain text "ab" with its NUL is 6 bytes stored but 3 for a narrow
        // caller.
        const std::size_t size =
            narrow && IsStringType(value.mType) ? StoredDataToNarrow(value.mData).size() : value.mData.size();
        info->mMaxValueLength = std::max(info->mMaxValueLength, static_cast<DWORD>(size));
    }
    return kSuccess;
}

void StoreInfo(const KeyInfoResult& info, DWORD* subKeys, DWORD* maxSubKeyLength, DWORD* maxClassLength,
               DWORD* values, DWORD* maxValueNameLength, DWORD* maxValueLength, DWORD* securityDescriptorSize,
               FILETIME* lastWriteTime) {
    // Each output is optional, and a null pointer skips it.
    auto set = [](DWORD* out, DWORD value) {
        if (out != nullptr) {
            *out = value;
        }
    };
    set(subKeys, info.mSubKeys);
    set(maxSubKeyLength, info.mMaxSubKeyLength);
    set(maxClassLength, 0);
    set(values, info.mValues);
    set(maxValueNameLength, info.mMaxValueNameLength);
    set(maxValueLength, info.mMaxValueLength);
    set(securityDescriptorSize, 0);
    if (lastWriteTime != nullptr) {
        *lastWriteTime = UInt64ToFileTime(static_cast<UINT64>(info.mLastWrite));
    }
}

}  // namespace

std::string RegistryStorePath() { return QvntStateDir() + "registry.db"; }

bool GetRegistryChangeStamp(RegistryChangeStamp* stamp) {
    // Each thread keeps the store of the root it last asked about: the
    // root is an environment value, compared as it stands.
    struct Current {
        std::string mRoot;
        std::shared_ptr<RegistryStore> mStore;
    };
    // Being per thread, the cached store needs no lock, and repeated calls from one thread do not
    // have to look it up again.
    thread_local Current tCurrent;
    const char* root = std::getenv("QVNT_ROOT");
    const std::string_view rootText = root == nullptr ? std::string_view() : std::string_view(root);
    // An unset variable and an empty one compare as the same root. If opening failed last time the
    // pointer is null, so the next call tries again even though the root was recorded.
    if (!tCurrent.mStore || tCurrent.mRoot != rootText) {
        LONG error = kSuccess;
        tCurrent.mStore = RegistryStore::Shared(RegistryStorePath(), &error);
        tCurrent.mRoot.assign(rootText);
        if (!tCurrent.mStore) {
            return false;
        }
    }
    // The store's serial goes in beside its change count, so that a count taken from one store is
    // not compared with that of another after the root changes.
    stamp->mStore = tCurrent.mStore->Serial();
    return tCurrent.mStore->ChangeCount(&stamp->mCount);
}

// Gives other code the store and key ID behind a handle. No access right is asked for, and the
// outputs are written only on success.
LONG ResolveRegistryKey(HKEY key, std::shared_ptr<RegistryStore>* store, RegKeyId* id) {
    KeyHandle handle;
    const LONG status = ResolveHandle(key, &handle);
    if (status == kSuccess) {
        *store = handle.mStore;
        *id = handle.mKey;
    }
    return status;
}

LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD, DWORD access, PHKEY result) {
    return OpenKeyImpl(key, NarrowName(subKey), access, result);
}

LONG RegOpenKeyExW(HKEY key, const char16_t* subKey, DWORD, DWORD access, PHKEY result) {
    return OpenKeyImpl(key, NarrowName(subKey), access, result);
}

LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD, char*, DWORD, DWORD access,
                     const SECURITY_ATTRIBUTES* securityAttributes, PHKEY result, DWORD* disposition) {
    return CreateKeyImpl(key, NarrowName(subKey), access, securityAttributes, result, disposition);
}

LONG RegCreateKeyExW(HKEY key, const char16_t* subKey, DWORD, char16_t*, DWORD, DWORD access,
                     const SECURITY_ATTRIBUTES* securityAttributes, PHKEY result, DWORD* disposition) {
    return CreateKeyImpl(key, NarrowName(subKey), access, securityAttributes, result, disposition);
}

LONG RegCreateKeyA(HKEY key, const char* subKey, PHKEY result) {
    return CreateKeyImpl(key, NarrowName(subKey), KEY_ALL_ACCESS, nullptr, result, nullptr);
}

// The predefined root has no record, so closing it does nothing and succeeds, and it can be used
// again afterwards.
LONG RegCloseKey(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE) {
        return kSuccess;
    }
    KeyHandle* record = nullptr;
    {
        HandleTable& table = Handles();
        std::lock_guard<std::mutex> lock(table.mMutex);
        auto found = table.mHandles.find(key);
        if (key == nullptr || found == table.mHandles.end()) {
            return ERROR_INVALID_HANDLE;
        }
        record = found->second;
        // Finding and removing the entry under one lock means that of two threads closing the same
        // handle only one gets the record; the other gets ERROR_INVALID_HANDLE.
        table.mHandles.erase(found);
    }
    // Done after the lock is released, because this may drop the last reference to a store, and
    // other threads need not wait for that.
    delete record;
    return kSuccess;
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* dataSize) {
    return QueryValueImpl(key, NarrowName(name), true, type, data, dataSize);
}

LONG RegQueryValueExW(HKEY key, const char16_t* name, DWORD*, DWORD* type, BYTE* data, DWORD* dataSize) {
    return QueryValueImpl(key, NarrowName(name), false, type, data, dataSize);
}

LONG RegSetValueExA(HKEY key, const char* name, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
    if (data == nullptr && dataSize != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    // Text is converted to its stored UTF-16 form here, so a value set through this call reads the
    // same through RegQueryValueExW. A null pointer with size 0 is accepted and stores empty data.
    const std::vector<BYTE> stored =
        IsStringType(type) ? NarrowDataToStored(data, dataSize) : std::vector<BYTE>(data, data + dataSize);
    return SetValueImpl(key, NarrowName(name), type, stored);
}

LONG RegSetValueExW(HKEY key, const char16_t* name, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
    if (data == nullptr && dataSize != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    return SetValueImpl(key, NarrowName(name), type, std::vector<BYTE>(data, data + dataSize));
}

LONG RegDeleteValueA(HKEY key, const char* name) { return DeleteValueImpl(key, NarrowName(name)); }

LONG RegDeleteValueW(HKEY key, const char16_t* name) { return DeleteValueImpl(key, NarrowName(name)); }

LONG RegDeleteKeyA(HKEY key, const char* subKey) {
    // Null is refused because NarrowName would make it an empty path, and an empty path deletes
    // the key behind the handle. A caller who wants that passes an empty string.
    return subKey == nullptr ? static_cast<LONG>(ERROR_INVALID_PARAMETER) : DeleteKeyImpl(key, subKey, false);
}

LONG RegDeleteKeyW(HKEY key, const char16_t* subKey) {
    return subKey == nullptr ? static_cast<LONG>(ERROR_INVALID_PARAMETER)
                             : DeleteKeyImpl(key, NarrowName(subKey), false);
}

LONG RegDeleteTreeA(HKEY key, const char* subKey) {
    // Null and an empty string differ: an empty string deletes the key behind the handle along
    // with its contents, while null empties the key and leaves it in place.
    if (subKey != nullptr) {
        return DeleteKeyImpl(key, subKey, true);
    }
    // Clearing the key itself needs no particular access right on the handle.
    return WriteExistingKey(key, 0, [](RegistryTransaction& t, RegKeyId target) { return t.ClearKey(target); });
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD*, char* keyClass, DWORD* classSize,
                   FILETIME* lastWriteTime) {
    RegKeyRecord child;
    LONG status = EnumKeyImpl(key, index, &child);
    if (status == kSuccess) {
        // Done before the class and the time, so when the name does not fit those outputs are left
        // as they were.
        status = CopyName(child.mName, name, nameSize);
    }
    if (status == kSuccess) {
        ClearClass(keyClass, classSize);
        if (lastWriteTime != nullptr) {
            *lastWriteTime = UInt64ToFileTime(static_cast<UINT64>(child.mLastWrite));
        }
    }
    return status;
}

LONG RegEnumKeyExW(HKEY key, DWORD index, char16_t* name, DWORD* nameSize, DWORD*, char16_t* keyClass,
                   DWORD* classSize, FILETIME* lastWriteTime) {
    RegKeyRecord child;
    LONG status = EnumKeyImpl(key, index, &child);
    if (status == kSuccess) {
        // Converted before it is measured, because the buffer size is in UTF-16 units. A name of
        // one accented letter such as "é" needs 3 bytes with its NUL in the narrow call and 2
        // units here.
        status = CopyName(Utf8ToUtf16(child.mName), name, nameSize);
    }
    if (status == kSuccess) {
        ClearClass(keyClass, classSize);
        if (lastWriteTime != nullptr) {
            *lastWriteTime = UInt64ToFileTime(static_cast<UINT64>(child.mLastWrite));
        }
    }
    return status;
}

LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD*, DWORD* type, BYTE* data,
                   DWORD* dataSize) {
    RegValueRecord value;
    LONG status = EnumValueImpl(key, index, &value);
    if (status == kSuccess) {
        // The name goes out before the data. If the data then does not fit, the name is already
        // written and `*nameSize` holds its length without the NUL, so a caller trying again with
        // the same index must set `*nameSize` back to the buffer's size.
        status = CopyName(value.mName, name, nameSize);
    }
    return status == kSuccess ? CopyValueOut(value, true, type, data, dataSize) : status;
}

LONG RegEnumValueW(HKEY key, DWORD index, char16_t* name, DWORD* nameSize, DWORD*, DWORD* type, BYTE* data,
                   DWORD* dataSize) {
    RegValueRecord value;
    LONG status = EnumValueImpl(key, index, &value);
    if (status == kSuccess) {
        // The same order and the same consequence for `*nameSize` as in RegEnumValueA, counted in
        // UTF-16 units.
        status = CopyName(Utf8ToUtf16(value.mName), name, nameSize);
    }
    return status == kSuccess ? CopyValueOut(value, false, type, data, dataSize) : status;
}

LONG RegQueryInfoKeyA(HKEY key, char* keyClass, DWORD* classSize, DWORD*, DWORD* subKeys, DWORD* maxSubKeyLength,
                      DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength, DWORD* maxValueLength,
                      DWORD* securityDescriptorSize, FILETIME* lastWriteTime) {
    KeyInfoResult info;
    const LONG status = QueryInfoImpl(key, true, &info);
    if (status == kSuccess) {
        // Outputs are filled only after the key was read successfully; on an error the caller's
        // variables keep their values.
        ClearClass(keyClass, classSize);
        StoreInfo(info, subKeys, maxSubKeyLength, maxClassLength, values, maxValueNameLength, maxValueLength,
                  securityDescriptorSize, lastWriteTime);
    }
    return status;
}

LONG RegQueryInfoKeyW(HKEY key, char16_t* keyClass, DWORD* classSize, DWORD*, DWORD* subKeys,
                      DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                      DWORD* maxValueLength, DWORD* securityDescriptorSize, FILETIME* lastWriteTime) {
    KeyInfoResult info;
    const LONG status = QueryInfoImpl(key, false, &info);
    if (status == kSuccess) {
        ClearClass(keyClass, classSize);
        StoreInfo(info, subKeys, maxSubKeyLength, maxClassLength, values, maxValueNameLength, maxValueLength,
                  securityDescriptorSize, lastWriteTime);
    }
    return status;
}

LONG RegCopyAndReplaceTree(HKEY source, HKEY destination) {
    KeyHandle from;
    KeyHandle to;
    LONG status = ResolveHandle(source, &from);
    if (status == kSuccess) {
        status = ResolveHandle(destination, &to);
    }
    if (status != kSuccess) {
        return status;
    }
    // Both keys must be in one store, since reading, clearing and writing share a single
    // transaction.
    if (from.mStore != to.mStore) {
        return ERROR_INVALID_PARAMETER;
    }
    return to.mStore->Write([&](RegistryTransaction& t) {
        RegTreeNode tree;
        // The source is read whole into memory before the destination is cleared. Copying a key
        // onto itself or onto a key above it would otherwise delete the source before it was
        // copied.
        LONG step = t.ReadTree(from.mKey, &tree);
        if (step == kSuccess) {
            step = t.KeyExists(to.mKey);
        }
        if (step == kSuccess) {
            step = t.ClearKey(to.mKey);
        }
        return step == kSuccess ? t.WriteTree(to.mKey, tree) : step;
    });
}

LONG RegSaveKeyA(HKEY key, const char* file, const void*) {
    if (file == nullptr || file[0] == '\0') {
        return ERROR_INVALID_PARAMETER;
    }
    KeyHandle handle;
    LONG status = ResolveHandle(key, &handle);
    RegTreeNode tree;
    if (status == kSuccess) {
        // The key is copied into memory first, so the live store's transaction is over before the
        // file is opened and written.
        status = handle.mStore->Read([&](RegistryTransaction& t) { return t.ReadTree(handle.mKey, &tree); });
    }
    if (status != kSuccess) {
        return status;
    }
    std::unique_ptr<RegistryStore> saved = RegistryStore::OpenFile(file, true, &status);
    if (!saved) {
        return status;
    }
    // The saved key becomes the root of the new store, so its own name is not part of the file.
    // RegRestoreKeyA reads from that root and can put the tree under any key.
    status = saved->Write([&](RegistryTransaction& t) { return t.WriteTree(kRegistryRootKeyId, tree); });
    if (status != kSuccess) {
        // The store is closed before the file is removed, so that a half-made save does not stay
        // behind. The status returned is still that of the failed write.
        saved.reset();
        std::remove(file);
    }
    return status;
}

LONG RegRestoreKeyA(HKEY key, const char* file, DWORD) {
    if (file == nullptr || file[0] == '\0') {
        return ERROR_INVALID_PARAMETER;
    }
    KeyHandle handle;
    LONG status = ResolveHandle(key, &handle);
    if (status != kSuccess) {
        return status;
    }
    // Filled completely from the file before the live store is changed, so a file that cannot be
    // read leaves the key as it was. The inner block closes the file's store before the write
    // begins.
    RegTreeNode tree;
    {
        std::unique_ptr<RegistryStore> saved = RegistryStore::OpenFile(file, false, &status);
        if (!saved) {
            return status;
        }
        status = saved->Read([&](RegistryTransaction& t) { return t.ReadTree(kRegistryRootKeyId, &tree); });
        // The file opened, but its contents could not be read as a tree, so whatever the store
        // reported is given as ERROR_NOT_REGISTRY_FILE. A failure to open keeps its own error.
        if (status != kSuccess) {
            return ERROR_NOT_REGISTRY_FILE;
        }
    }
    // Clearing and writing are one transaction, so other users of the store do not see the key
    // empty in between. What the key held before is replaced, not merged with the file's contents.
    return handle.mStore->Write([&](RegistryTransaction& t) {
        LONG step = t.KeyExists(handle.mKey);
        if (step == kSuccess) {
            step = t.ClearKey(handle.mKey);
        }
        return step == kSuccess ? t.WriteTree(handle.mKey, tree) : step;
    });
}
