// Accounts and SIDs over NSS with the algorithmic RID mapping.
#include "platform/accounts.h"

#include "platform/cluster.h"
#include "platform/parked_identity.h"
#include "platform/registry.h"
#include "platform/win_errors.h"

#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

namespace {

// Translates between POSIX users and groups and Windows SIDs, in both directions and by name.
// Names are resolved to ids through NSS, and ids become RIDs by arithmetic under a machine domain
// SID that is read from the registry, or made and stored there, on first need. Two configured
// accounts, the anonymous user and the administrators group, are exceptions: they take well-known
// SIDs and are checked before the arithmetic in each direction. The configured names, the machine
// SID and the NSS list cursor are shared by all threads, each under its own mutex. Changing the
// names also drops the remembered ids and advances a generation counter.
constexpr const char* kAccountsKey = "SECURITY\\Quorvant\\Accounts";
constexpr const char* kMachineSidValue = "MachineSid";
// Users get even RIDs and groups odd ones, so a uid and a gid of the same number never collide:
// uid 1000 becomes 2 * 1000 + 1000 = 3000, gid 1000 becomes 3001. Changing either base would
// change the meaning of SIDs already stored.
constexpr DWORD kUserRidBase = 1000;
constexpr DWORD kGroupRidBase = 1001;
constexpr std::size_t kNetBIOSNameLength = 15;

std::mutex sSettingsMutex;
// Advanced once for each change of the configured names, so that anything derived from the mapping
// can be recognised as out of date by comparing numbers.
std::atomic<std::uint64_t> sMappingGeneration{0};
std::string sAdministratorsGroup = kDefaultAdministratorsGroup;  // guarded by sSettingsMutex
std::string sAnonymousAccount = kDefaultAnonymousAccount;        // guarded by sSettingsMutex

std::mutex sMachineSidMutex;
Sid sMachineSid;  // guarded by sMachineSidMutex; empty until read or made

// Enumeration with getpwent_r/getgrent_r shares one cursor per process.
std::mutex sEnumerationMutex;

// An account copied out of an NSS record, so it outlives the lookup buffer. For a group, both ids
// hold the gid.
struct PosixAccount {
    std::string mName;
    DWORD mId = 0;
    DWORD mGid = 0;  // users: primary group
};

// Folds ASCII letters only and ignores the locale; the bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string Lowercase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The reentrant NSS lookups answer ERANGE when the record does not fit the
// caller's buffer: try again with twice the room, up to a limit.
template <typename Record, typename Lookup, typename Convert>
std::optional<PosixAccount> LookUpAccount(std::size_t initialSize, std::size_t limit, Lookup lookup, Convert convert) {
    std::vector<char> buffer(initialSize);
    while (true) {
        Record record{};
        Record* found = nullptr;
        const int error = lookup(&record, buffer.data(), buffer.size(), &found);
        // Doubling from 1024 reaches the user limit of 1 MiB after ten retries. At the limit
        // ERANGE is no longer retried and falls to the check below.
        if (error == ERANGE && buffer.size() < limit) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A missing account and a failed lookup both give an empty result, so callers cannot tell
        // them apart.
        if (found == nullptr) {
            return std::nullopt;
        }
        // The record's strings point into buffer, which dies on return; convert must copy them
        // into the PosixAccount here.
        return convert(*found);
    }
}

PosixAccount FromUser(const passwd& user) {
    return PosixAccount{user.pw_name, static_cast<DWORD>(user.pw_uid), static_cast<DWORD>(user.pw_gid)};
}

PosixAccount FromGroup(const group& found) {
    return PosixAccount{found.gr_name, static_cast<DWORD>(found.gr_gid), static_cast<DWORD>(found.gr_gid)};
}

constexpr std::size_t kUserBufferLimit = 1u << 20;
constexpr std::size_t kGroupBufferLimit = 1u << 22;  // a group's member list can be long

std::optional<PosixAccount> UserByName(const std::string& name) {
    return LookUpAccount<passwd>(
        1024, kUserBufferLimit,
        [&](passwd* record, char* buffer, std::size_t size, passwd** found) {
            return getpwnam_r(name.c_str(), record, buffer, size, found);
        },
        FromUser);
}

std::optional<PosixAccount> UserById(DWORD uid) {
    return LookUpAccount<passwd>(
        1024, kUserBufferLimit,
        [&](passwd* record, char* buffer, std::size_t size, passwd** found) {
            return getpwuid_r(static_cast<uid_t>(uid), record, buffer, size, found);
        },
        FromUser);
}

std::optional<PosixAccount> GroupByName(const std::string& name) {
    return LookUpAccount<group>(
        4096, kGroupBufferLimit,
        [&](group* record, char* buffer, std::size_t size, group** found) {
            return getgrnam_r(name.c_str(), record, buffer, size, found);
        },
        FromGroup);
}

std::optional<PosixAccount> GroupById(DWORD gid) {
    return LookUpAccount<group>(
        4096, kGroupBufferLimit,
        [&](group* record, char* buffer, std::size_t size, group** found) {
            return getgrgid_r(static_cast<gid_t>(gid), record, buffer, size, found);
        },
        FromGroup);
}

// Walks NSS's whole list (setpwent/getpwent_r/endpwent or the group
// forms) for the first record whose name, lowercased, is `lower`.
template <typename Record, typename Next, typename Convert>
std::optional<PosixAccount> FirstInListIgnoringCase(const std::string& lower, void (*open)(), void (*close)(),
                                                    std::size_t initialSize, std::size_t limit, Next next,
                                                    Convert convert) {
    // Held from open to close: another walk starting in between would rewind or advance the shared
    // cursor and make this one skip or repeat records. User and group walks share the one mutex.
    std::lock_guard<std::mutex> lock(sEnumerationMutex);
    std::optional<PosixAccount> result;
    std::vector<char> buffer(initialSize);
    open();
    while (true) {
        Record record{};
        Record* found = nullptr;
        const int error = next(&record, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < limit) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // The end of the list arrives as an error (ENOENT) with no record, so it leaves the loop
        // the same way as a real failure, and close still runs.
        if (error != 0 || found == nullptr) {
            break;
        }
        const PosixAccount account = convert(*found);
        if (Lowercase(account.mName) == lower) {
            result = account;
            break;
        }
    }
    close();
    return result;
}

// The case-insensitive fall-back: the first account NSS lists whose name
// matches regardless of case.
std::optional<PosixAccount> UserByNameIgnoringCase(const std::string& lower) {
    return FirstInListIgnoringCase<passwd>(lower, setpwent, endpwent, 4096, kUserBufferLimit, getpwent_r, FromUser);
}

std::optional<PosixAccount> GroupByNameIgnoringCase(const std::string& lower) {
    return FirstInListIgnoringCase<group>(lower, setgrent, endgrent, 16384, kGroupBufferLimit, getgrent_r, FromGroup);
}

// Goes from the cheapest and most exact match to the costliest: the name as given, then its
// lowercase form, then a walk of the whole list. For "Alice" this tries "Alice", then "alice", and
// only then finds an account spelt "ALICE". An exact match therefore wins over accounts that
// differ only in case.
std::optional<PosixAccount> FindUser(const std::string& name) {
    if (auto user = UserByName(name)) {
        return user;
    }
    const std::string lower = Lowercase(name);
    if (lower != name) {
        if (auto user = UserByName(lower)) {
            return user;
        }
    }
    return UserByNameIgnoringCase(lower);
}

// Same order of attempts as FindUser, over the group database.
std::optional<PosixAccount> FindGroup(const std::string& name) {
    if (auto found = GroupByName(name)) {
        return found;
    }
    const std::string lower = Lowercase(name);
    if (lower != name) {
        if (auto found = GroupByName(lower)) {
            return found;
        }
    }
    return GroupByNameIgnoringCase(lower);
}

std::string AdministratorsGroup() {
    std::lock_guard<std::mutex> lock(sSettingsMutex);
    return sAdministratorsGroup;
}

std::string AnonymousAccount() {
    std::lock_guard<std::mutex> lock(sSettingsMutex);
    return sAnonymousAccount;
}

// The id of a configured account name, looked up again once it is older
// than kNameIdLifetime: every SID of an owner, a group or a token passes
// here, and NSS may read all of /etc/passwd or /etc/group each time.
class NameIdMemo {
public:
    // Returns the remembered id while the name is the same and the entry is under five seconds
    // old, else calls lookUp and stores its answer. An empty answer is remembered too, so a
    // configured name that does not exist costs no NSS lookup on each call.
    std::optional<DWORD> Get(const std::string& name, std::optional<DWORD> (*lookUp)(const std::string&)) {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Comparing the name makes a newly configured one miss at once, even if the old entry
            // has not expired.
            if (mValid && mName == name && now < mExpires) {
                return mId;
            }
        }
        // Runs without the mutex so that a slow NSS source does not hold up other threads. Several
        // threads may then look up the same name at once, and the last to finish stores its
        // answer.
        const std::optional<DWORD> id = lookUp(name);
        std::lock_guard<std::mutex> lock(mMutex);
        mName = name;
        mId = id;
        // Counted from before the lookup, so the time NSS took is part of the entry's lifetime.
        mExpires = now + kNameIdLifetime;
        mValid = true;
        return id;
    }
    void Forget() {
        std::lock_guard<std::mutex> lock(mMutex);
        mValid = false;
    }

private:
    static constexpr std::chrono::seconds kNameIdLifetime{5};
    std::mutex mMutex;
    bool mValid = false;  // guarded by mMutex, as the rest
    std::string mName;
    std::optional<DWORD> mId;
    std::chrono::steady_clock::time_point mExpires;
};

NameIdMemo sAnonymousUid;
NameIdMemo sAdministratorsGid;

// The uid that stands for the anonymous logon, or empty when no name is configured or NSS does not
// have it; uids then all map by arithmetic. The name must match exactly, since UserByName has no
// fall-back on case.
std::optional<DWORD> AnonymousUid() {
    const std::string name = AnonymousAccount();
    if (name.empty()) {
        return std::nullopt;
    }
    return sAnonymousUid.Get(name, [](const std::string& n) {
        const auto user = UserByName(n);
        return user ? std::optional<DWORD>(user->mId) : std::nullopt;
    });
}

// The group counterpart of AnonymousUid: the gid that stands for BUILTIN\Administrators, with the
// same empty cases.
std::optional<DWORD> AdministratorsGid() {
    const std::string name = AdministratorsGroup();
    if (name.empty()) {
        return std::nullopt;
    }
    return sAdministratorsGid.Get(name, [](const std::string& n) {
        const auto found = GroupByName(n);
        return found ? std::optional<DWORD>(found->mId) : std::nullopt;
    });
}

// Succeeds only for a binary value that is a well-formed SID of the expected shape; sid is left
// untouched otherwise.
bool ReadStoredMachineSid(Sid* sid) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAccountsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    DWORD type = 0;
    const LONG result = RegQueryValueExA(key, kMachineSidValue, nullptr, &type, buffer, &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != REG_BINARY || !IsValidSid(buffer, size)) {
        return false;
    }
    // Copies just the length the SID itself declares. Comparing that with the size read, below,
    // rejects a value with extra bytes after the SID.
    Sid stored(buffer, buffer + GetLengthSid(buffer));
    // Only the shape this layer makes is accepted: S-1-5-21-a-b-c.
    if (stored.size() != size || GetSidIdentifierAuthority(stored) != SECURITY_NT_AUTHORITY ||
        GetSidSubAuthorityCount(stored) != 4 || GetSidSubAuthority(stored, 0) != SECURITY_NT_NON_UNIQUE) {
        return false;
    }
    *sid = std::move(stored);
    return true;
}

// Makes S-1-5-21-a-b-c from 96 random bits. The SID is handed out only after the registry write
// has succeeded, so no account SID is ever built on a domain that a restart would not find again.
DWORD MakeAndStoreMachineSid(Sid* sid) {
    DWORD random[3] = {};
    // A short read counts as failure too, as it would leave some of the three numbers at zero.
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    const Sid made = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_NT_NON_UNIQUE, random[0], random[1], random[2]});
    HKEY key = nullptr;
    LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAccountsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) {
        return static_cast<DWORD>(result);
    }
    result = RegSetValueExA(key, kMachineSidValue, 0, REG_BINARY, made.data(), static_cast<DWORD>(made.size()));
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) {
        return static_cast<DWORD>(result);
    }
    *sid = made;
    return ERROR_SUCCESS;
}

// The empty check keeps an empty sid from matching a machine SID that has not been set.
bool IsMachineSid(const Sid& sid, const Sid& machine) { return !machine.empty() && sid == machine; }

// The machine domain's RID of `sid`, when it is an account of that domain.
std::optional<DWORD> MachineRid(const Sid& sid) {
    Sid machine;
    if (GetAccountDomainSid(&machine) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // An account SID has one sub-authority more than the domain's four: S-1-5-21-a-b-c-3000
    // belongs to S-1-5-21-a-b-c and yields 3000. The domain SID itself and SIDs of other machines
    // yield nothing.
    if (GetSidSubAuthorityCount(sid) != GetSidSubAuthorityCount(machine) + 1 || GetSidDomainPart(sid) != machine) {
        return std::nullopt;
    }
    return GetSidLastSubAuthority(sid);
}

// One fixed SID with the name, domain and kind reported for it. An entry with an empty domain
// matches an unqualified name, or one written with nothing before the backslash.
struct WellKnown {
    std::uint64_t mAuthority;
    std::vector<DWORD> mSubAuthorities;
    const char16_t* mName;
    const char16_t* mDomain;
    SID_NAME_USE mUse;
};

const std::vector<WellKnown>& WellKnownAccounts() {
    // Never destroyed: lookups may come from other objects' destructors at
    // process exit.
    static const auto* sAccounts = new std::vector<WellKnown>{
        {SECURITY_WORLD_SID_AUTHORITY, {0}, u"Everyone", u"", SidTypeWellKnownGroup},
        {SECURITY_CREATOR_SID_AUTHORITY, {0}, u"CREATOR OWNER", u"", SidTypeWellKnownGroup},
        {SECURITY_CREATOR_SID_AUTHORITY, {1}, u"CREATOR GROUP", u"", SidTypeWellKnownGroup},
        {SECURITY_NT_AUTHORITY, {2}, u"NETWORK", u"NT AUTHORITY", SidTypeWellKnownGroup},
        {SECURITY_NT_AUTHORITY, {SECURITY_ANONYMOUS_LOGON_RID}, u"ANONYMOUS LOGON", u"NT AUTHORITY",
         SidTypeWellKnownGroup},
        {SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID}, u"Authenticated Users", u"NT AUTHORITY",
         SidTypeWellKnownGroup},
        {SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}, u"SYSTEM", u"NT AUTHORITY", SidTypeWellKnownGroup},
        {SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID}, u"BUILTIN", u"BUILTIN", SidTypeDomain},
        {SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}, u"Administrators", u"BUILTIN",
         SidTypeAlias},
        {SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}, u"Users", u"BUILTIN",
         SidTypeAlias},
        {SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_GUESTS}, u"Guests", u"BUILTIN",
         SidTypeAlias},
    };
    return *sAccounts;
}

// Fills in only the outputs the caller asked for; a null pointer means that one is not wanted.
void Answer(WString* name, WString* domain, SID_NAME_USE* use, const WString& n, const WString& d, SID_NAME_USE u) {
    if (name != nullptr) {
        *name = n;
    }
    if (domain != nullptr) {
        *domain = d;
    }
    if (use != nullptr) {
        *use = u;
    }
}

}  // namespace

// The order matters: the names change first, then the remembered ids are dropped, and the
// generation moves last. The release on the counter pairs with the acquire in
// AccountMappingGeneration, so a thread that sees the new number also sees the new names.
void SetAccountMappingNames(const std::string& administratorsGroup, const std::string& anonymousAccount) {
    {
        std::lock_guard<std::mutex> lock(sSettingsMutex);
        sAdministratorsGroup = administratorsGroup;
        sAnonymousAccount = anonymousAccount;
    }
    sAnonymousUid.Forget();
    sAdministratorsGid.Forget();
    sMappingGeneration.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t AccountMappingGeneration() { return sMappingGeneration.load(std::memory_order_acquire); }

// Loads the machine SID once and then answers from memory. The mutex is held throughout, so
// threads racing on first use cannot each make a different SID. After a failure sMachineSid stays
// empty and the next call tries again.
DWORD GetAccountDomainSid(Sid* sid) {
    std::lock_guard<std::mutex> lock(sMachineSidMutex);
    if (sMachineSid.empty()) {
        // The store is the service's: a first use on a thread that acts
        // as a client reads it as the service (and acts as the client
        // again), or every SID of that thread's access checks would be
        // missing.
        struct StAsService {
            // Taken before the constructor's body runs, so the client's token is held before
            // RevertToSelf drops it from the thread.
            TokenRef mToken = GetThreadToken();
            StAsService() {
                if (mToken) {
                    RevertToSelf();
                } else {
                    SettleImpersonation();
                }
            }
            ~StAsService() {
                // Being in the destructor, this restores the client on the error return as well as
                // on success.
                if (mToken) ImpersonateToken(mToken);
            }
        } asService;
        Sid stored;
        if (!ReadStoredMachineSid(&stored)) {
            const DWORD error = MakeAndStoreMachineSid(&stored);
            if (error != ERROR_SUCCESS) {
                return error;
            }
        }
        sMachineSid = std::move(stored);
    }
    *sid = sMachineSid;
    return ERROR_SUCCESS;
}

WString GetAccountDomainName() {
    char16_t buffer[256] = {};
    // One less than the array holds, so the last element stays zero.
    DWORD size = 255;
    WString name;
    if (GetComputerNameW(buffer, &size)) {
        name.assign(buffer, size);
    }
    // The host label is cut out before the length limit applies, and letters are raised last:
    // "fileserver-berlin-02.lan" becomes "fileserver-berlin-02", then its first 15 characters,
    // then "FILESERVER-BERL".
    const std::size_t dot = name.find(u'.');
    if (dot != WString::npos) {
        name.resize(dot);
    }
    if (name.size() > kNetBIOSNameLength) {
        name.resize(kNetBIOSNameLength);
    }
    for (char16_t& c : name) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    // Reached when the computer name could not be read, or when nothing stands before its first
    // dot. The domain name is thus never empty, which the name comparisons in LookupAccountNameW
    // rely on.
    return name.empty() ? WString(u"LOCALHOST") : name;
}

// Pure mapping: it does not check that the uid has an account. False means the uid is out of range
// or the machine SID could not be had.
bool GetSidForUid(DWORD uid, Sid* sid) {
    // Checked before the arithmetic, so the anonymous account is known by its well-known SID and
    // never by a RID in the machine domain.
    const auto anonymous = AnonymousUid();
    if (anonymous && *anonymous == uid) {
        *sid = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_ANONYMOUS_LOGON_RID});
        return true;
    }
    Sid machine;
    // Keeps 2 * uid + 1000 within 32 bits. The largest uid accepted is 2147483147, giving RID
    // 4294967294; a larger one would wrap round to another account's RID.
    if (uid > (0xFFFFFFFFu - kUserRidBase) / 2 || GetAccountDomainSid(&machine) != ERROR_SUCCESS) {
        return false;
    }
    *sid = AppendSidSubAuthority(machine, 2 * uid + kUserRidBase);
    return true;
}

// Works like GetSidForUid, with the administrators group as the exception and odd RIDs as the
// result.
bool GetSidForGid(DWORD gid, Sid* sid) {
    const auto administrators = AdministratorsGid();
    if (administrators && *administrators == gid) {
        *sid = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
        return true;
    }
    Sid machine;
    // The largest gid accepted is 2147483147, which gives exactly 4294967295, the highest RID
    // there is.
    if (gid > (0xFFFFFFFFu - kGroupRidBase) / 2 || GetAccountDomainSid(&machine) != ERROR_SUCCESS) {
        return false;
    }
    *sid = AppendSidSubAuthority(machine, 2 * gid + kGroupRidBase);
    return true;
}

// The inverse of GetSidForUid. Success says only that the SID has the form of a user's, not that
// NSS has such a user.
bool GetUidForSid(const Sid& sid, DWORD* uid) {
    if (sid == MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_ANONYMOUS_LOGON_RID})) {
        const auto anonymous = AnonymousUid();
        if (!anonymous) {
            return false;
        }
        *uid = *anonymous;
        return true;
    }
    const auto rid = MachineRid(sid);
    // The lower bound is tested first because the subtraction is unsigned and would wrap. RID 3000
    // gives uid 1000; RID 3001 leaves an odd remainder and is a group's.
    if (!rid || *rid < kUserRidBase || (*rid - kUserRidBase) % 2 != 0) {
        return false;
    }
    const DWORD candidate = (*rid - kUserRidBase) / 2;
    // The anonymous account is named by its well-known SID alone.
    const auto anonymous = AnonymousUid();
    // Refusing the arithmetic form here keeps the mapping one to one, so that converting a SID to
    // a uid and back returns the same SID.
    if (anonymous && *anonymous == candidate) {
        return false;
    }
    *uid = candidate;
    return true;
}

// The inverse of GetSidForGid, again without asking whether the group exists.
bool GetGidForSid(const Sid& sid, DWORD* gid) {
    if (sid == MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS})) {
        const auto administrators = AdministratorsGid();
        if (!administrators) {
            return false;
        }
        *gid = *administrators;
        return true;
    }
    const auto rid = MachineRid(sid);
    // RID 3001 gives gid 1000, while a user's 3000 leaves 1999, which is odd, and is refused.
    if (!rid || *rid < kGroupRidBase || (*rid - kGroupRidBase) % 2 != 0) {
        return false;
    }
    const DWORD candidate = (*rid - kGroupRidBase) / 2;
    const auto administrators = AdministratorsGid();
    // The administrators group is reached only through its BUILTIN alias, for the same one-to-one
    // reason as the anonymous user.
    if (administrators && *administrators == candidate) {
        return false;
    }
    *gid = candidate;
    return true;
}

// Tries the fixed table, then the machine domain itself, then a user or group of that domain. The
// outputs are written only on success.
DWORD LookupAccountSidW(const Sid& sid, WString* name, WString* domain, SID_NAME_USE* use) {
    if (!IsValidSid(sid)) {
        return ERROR_INVALID_SID;
    }
    // Done before the machine SID is fetched, so the well-known SIDs resolve even if that fails.
    for (const WellKnown& account : WellKnownAccounts()) {
        if (sid == MakeSid(account.mAuthority, account.mSubAuthorities)) {
            Answer(name, domain, use, account.mName, account.mDomain, account.mUse);
            return ERROR_SUCCESS;
        }
    }
    Sid machine;
    const DWORD error = GetAccountDomainSid(&machine);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    const WString machineName = GetAccountDomainName();
    if (IsMachineSid(sid, machine)) {
        Answer(name, domain, use, machineName, machineName, SidTypeDomain);
        return ERROR_SUCCESS;
    }
    DWORD id = 0;
    // The parity of the RID decides between user and group, so at most one branch can apply. A SID
    // that maps to an id without an NSS account ends in ERROR_NONE_MAPPED.
    if (GetUidForSid(sid, &id)) {
        if (const auto user = UserById(id)) {
            Answer(name, domain, use, Utf8ToUtf16(user->mName), machineName, SidTypeUser);
            return ERROR_SUCCESS;
        }
    } else if (GetGidForSid(sid, &id)) {
        if (const auto found = GroupById(id)) {
            Answer(name, domain, use, Utf8ToUtf16(found->mName), machineName, SidTypeGroup);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_NONE_MAPPED;
}

// Resolves a plain name or DOMAIN\name in a fixed order: the machine domain, the well-known
// accounts, then local users and groups. The domain and use outputs may be null; sid may not.
DWORD LookupAccountNameW(const WString& fullName, bool preferGroup, Sid* sid, WString* domain, SID_NAME_USE* use) {
    const WString machineName = GetAccountDomainName();
    WString account = fullName;
    WString domainPart;
    bool qualified = false;
    // Splits at the first backslash, so "HOST\alice" gives domain "HOST" and account "alice". A
    // leading backslash gives an empty domain but still counts as qualified.
    const std::size_t slash = fullName.find(u'\\');
    if (slash != WString::npos) {
        qualified = true;
        domainPart = fullName.substr(0, slash);
        account = fullName.substr(slash + 1);
    }
    Sid machine;
    const DWORD error = GetAccountDomainSid(&machine);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // The domain by its own name.
    if ((!qualified && EqualsIgnoreCase(account, machineName)) ||
        (qualified && account.empty() && EqualsIgnoreCase(domainPart, machineName))) {
        *sid = machine;
        Answer(nullptr, domain, use, WString(), machineName, SidTypeDomain);
        return ERROR_SUCCESS;
    }
    // Nothing is left to look up once "HOST\" has been tried as the domain's own name.
    if (account.empty()) {
        return ERROR_NONE_MAPPED;
    }
    // Comes ahead of the local accounts, so an unqualified "Users" means BUILTIN\Users even when a
    // local group has that name. The local group is reached by qualifying it with the machine
    // name.
    for (const WellKnown& known : WellKnownAccounts()) {
        if (EqualsIgnoreCase(account, known.mName) && (!qualified || EqualsIgnoreCase(domainPart, known.mDomain))) {
            *sid = MakeSid(known.mAuthority, known.mSubAuthorities);
            Answer(nullptr, domain, use, WString(), known.mDomain, known.mUse);
            return ERROR_SUCCESS;
        }
    }
    // Must follow the table: BUILTIN and NT AUTHORITY are not the machine's name, and testing
    // earlier would refuse their accounts.
    if (qualified && !EqualsIgnoreCase(domainPart, machineName)) {
        return ERROR_NONE_MAPPED;
    }
    const std::string narrow = Utf16ToUtf8(account);
    // Fails also when the user exists but its uid has no SID, which lets the search go on to
    // groups. Neither lambda writes any output unless it succeeds.
    const auto asUser = [&]() -> bool {
        const auto user = FindUser(narrow);
        if (!user || !GetSidForUid(user->mId, sid)) {
            return false;
        }
        Answer(nullptr, domain, use, WString(), machineName, SidTypeUser);
        return true;
    };
    const auto asGroup = [&]() -> bool {
        const auto found = FindGroup(narrow);
        if (!found || !GetSidForGid(found->mId, sid)) {
            return false;
        }
        Answer(nullptr, domain, use, WString(), machineName, SidTypeGroup);
        return true;
    };
    // preferGroup matters only where a user and a group share a name, as with a user's private
    // group; the other kind is still tried when the preferred one fails.
    const bool found = preferGroup ? (asGroup() || asUser()) : (asUser() || asGroup());
    return found ? ERROR_SUCCESS : ERROR_NONE_MAPPED;
}

bool GetTokenUserSid(const AccessToken& token, Sid* sid) { return GetSidForUid(token.mUid, sid); }

bool GetTokenPrimaryGroupSid(const AccessToken& token, Sid* sid) { return GetSidForGid(token.mGid, sid); }

// Combines the passwd record with the shadow entry. It runs its own lookup loop because it needs
// the home directory, which PosixAccount does not carry.
DWORD GetUserAccountInfo(DWORD uid, UserAccountInfo* info) {
    if (info == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *info = UserAccountInfo{};
    std::vector<char> buffer(1024);
    std::string shadowName;
    while (true) {
        passwd record{};
        passwd* found = nullptr;
        const int error = getpwuid_r(static_cast<uid_t>(uid), &record, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (found == nullptr) {
            return ERROR_NO_SUCH_USER;
        }
        info->mName = found->pw_name;
        info->mHomeDirectory = found->pw_dir != nullptr ? found->pw_dir : "";
        break;
    }
    // The name and home directory have been copied into info by now, so the buffer can be used
    // again for the shadow record.
    buffer.assign(1024, 0);
    while (true) {
        spwd record{};
        spwd* found = nullptr;
        const int error = getspnam_r(info->mName.c_str(), &record, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Without a shadow entry, or without the right to read it, the two flags keep their
        // defaults and the call still succeeds.
        if (found != nullptr) {
            // Shadow dates are whole days since 1970 in UTC, hence the 86400 seconds. With
            // sp_expire at 20000 the account counts as disabled from day 20000 on; a negative
            // value means no expiry date.
            const long today = static_cast<long>(std::time(nullptr) / 86400);
            info->mDisabled = found->sp_expire >= 0 && found->sp_expire <= today;
            // Locking a password puts '!' in front of its hash. Other unusable entries, such as
            // "*", do not count as locked out here.
            info->mLockedOut = found->sp_pwdp != nullptr && found->sp_pwdp[0] == '!';
        }
        break;
    }
    return ERROR_SUCCESS;
}
