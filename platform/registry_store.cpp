// The registry's SQLite storage: schema, transactions, key and value rows.
#include "platform/registry_store.h"

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/win_errors.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unistd.h>

#include <atomic>
#include <map>

namespace {

// A writer waits this long for another writer (any process) to finish.
constexpr int kBusyTimeoutMs = 30000;

// The unique indexes on fold make names case-insensitive: a second sibling key or value that
// differs only in case cannot be inserted. The root is row 1 with a NULL parent, and OR IGNORE
// leaves it alone when the schema runs again. The cascades work only on a connection with
// foreign_keys switched on, as OpenConnection does. reg_values declares no primary key, so its
// implicit rowid records the order in which values were first written.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys ("
    " id INTEGER PRIMARY KEY,"
    " parent INTEGER REFERENCES reg_keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " last_write INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX IF NOT EXISTS reg_keys_by_name ON reg_keys(parent, fold);"
    "CREATE TABLE IF NOT EXISTS reg_values ("
    " key INTEGER NOT NULL REFERENCES reg_keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS reg_values_by_name ON reg_values(key, fold);"
    "CREATE TABLE IF NOT EXISTS reg_key_security ("
    " key INTEGER PRIMARY KEY REFERENCES reg_keys(id) ON DELETE CASCADE,"
    " descriptor BLOB NOT NULL);"
    "INSERT OR IGNORE INTO reg_keys(id, parent, name, fold) VALUES(1, NULL, '', '');";

// Finalises a statement when it goes out of scope.
class Statement {
public:
    // A failed prepare leaves mStmt null. Callers may still chain Bind calls, since Step then
    // answers SQLITE_ERROR, which their result checks turn into a failure.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &mStmt, nullptr); }
    ~Statement() { sqlite3_finalize(mStmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return mStmt != nullptr; }
    // Parameters are numbered from 1, while the columns read by Int, Text and Blob are numbered
    // from 0.
    Statement& Bind(int index, INT64 value) {
        sqlite3_bind_int64(mStmt, index, value);
        return *this;
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary such as the result of
    // FoldRegistryName may be bound. The explicit size keeps NULs inside the text.
    Statement& Bind(int index, const std::string& text) {
        sqlite3_bind_text(mStmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // An empty vector's data() may be null, which SQLite would bind as NULL and the NOT NULL blob
    // columns would refuse.
    Statement& BindBlob(int index, const BYTE* data, std::size_t size) {
        // A zero-length blob, not NULL, for empty data.
        sqlite3_bind_blob(mStmt, index, size == 0 ? "" : static_cast<const void*>(data), static_cast<int>(size),
                          SQLITE_TRANSIENT);
        return *this;
    }
    int Step() { return mStmt == nullptr ? SQLITE_ERROR : sqlite3_step(mStmt); }
    INT64 Int(int column) { return sqlite3_column_int64(mStmt, column); }
    std::string Text(int column) {
        // The text is fetched before its byte count, so that the count is that of the UTF-8 form
        // just returned. A NULL column reads as an empty string.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(mStmt, column));
        return text == nullptr ? std::string()
                               : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(mStmt, column)));
    }
    std::vector<BYTE> Blob(int column) {
        // SQLite gives a null pointer for a zero-length blob, so empty data stored through
        // BindBlob comes back as an empty vector.
        const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(mStmt, column));
        const int size = sqlite3_column_bytes(mStmt, column);
        return data == nullptr ? std::vector<BYTE>() : std::vector<BYTE>(data, data + size);
    }

private:
    sqlite3_stmt* mStmt = nullptr;
};

// Typed as LONG so that it can stand beside the other results in conditional expressions.
constexpr LONG kIoFailed = static_cast<LONG>(ERROR_REGISTRY_IO_FAILED);

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

INT64 Now() { return static_cast<INT64>(GetSystemTimeAsUInt64()); }

UINT64 NextStoreSerial() {
    // The first serial is 1, which leaves 0 to a RegistryChangeStamp that was not filled in.
    // Serials count within one process only.
    static std::atomic<UINT64> sSerial{0};
    return ++sSerial;
}

// Opens a connection and prepares it; null on failure.
sqlite3* OpenConnection(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOMUTEX means SQLite does not serialise calls on this connection, so its user
    // must; RegistryStore::Run does so with mMutex. A failed open can still hand back a connection
    // object, hence the close below.
    if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 1);
    // SQLite keeps this setting per connection. Without it, deleting a key would leave its
    // sub-keys, values and descriptor behind as orphan rows.
    if (!Exec(db, "PRAGMA foreign_keys=ON")) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    return db;
}

// A file is a registry store when it has our two tables and the root row.
bool HasRegistrySchema(sqlite3* db) {
    // When reg_keys does not exist the statement cannot even be prepared, and Ok() is false.
    // reg_key_security is not asked for, because a saved tree may lack it; KeySecurity copes with
    // that.
    Statement check(db,
                    "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN "
                    "('reg_keys','reg_values')), (SELECT COUNT(*) FROM reg_keys WHERE id=1)");
    return check.Ok() && check.Step() == SQLITE_ROW && check.Int(0) == 2 && check.Int(1) == 1;
}

}  // namespace

LONG CheckRegistryStoreIntegrity(std::string* problem) {
    const std::string path = RegistryStorePath();
    // Writes the message through `problem` unconditionally, so the caller must pass a string.
    auto fail = [problem, &path](const std::string& what) {
        *problem = "the registry store '" + path + "' " + what;
        return static_cast<LONG>(ERROR_BADDB);
    };
    switch (GetPathKind(path)) {
    case ePathKind_Missing:
    case ePathKind_Unknown: return ERROR_SUCCESS;  // made when first written, or said when opened
    case ePathKind_EmptyFile: return fail("is empty (zero length): every setting and service record it held is gone");
    case ePathKind_Folder: return fail("is a folder, not a file");
    case ePathKind_Other: return fail("is not a file");
    case ePathKind_File: break;
    }
    sqlite3* db = nullptr;
    // This connection does not come from OpenConnection: it has no busy timeout and cannot create
    // the file. A lock held by another connection therefore shows up at once as an error, which is
    // not counted as damage below.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return ERROR_SUCCESS;  // not for want of being whole: opening it says why
    }
    std::string damage;
    {
        // The argument 1 stops the check at the first problem found. The statement lives in its
        // own block so that it is finalised before the connection is closed.
        Statement check(db, "PRAGMA quick_check(1)");
        const int rc = check.Step();
        // The mask reduces an extended code to its primary one: SQLITE_CORRUPT_INDEX is 779, and
        // 779 & 0xFF is 11, SQLITE_CORRUPT.
        const int code = rc == SQLITE_ROW ? SQLITE_OK : (sqlite3_extended_errcode(db) & 0xFF);
        // Only these two codes speak of the file's content. Any other error, such as a busy
        // database, leaves `damage` empty and the answer ERROR_SUCCESS.
        if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) {
            damage = std::string("is damaged: ") + sqlite3_errstr(code);
        } else if (rc == SQLITE_ROW && check.Text(0) != "ok") {
            // Its report on one line, without the heading lines.
            const std::string text = check.Text(0);
            std::string report;
            // Splits at newlines, drops empty lines and those starting with "***", and joins the
            // rest: "*** in database main ***\nA\nB" becomes "A; B". After the last line `start`
            // is one past the size, which ends the loop.
            for (std::size_t start = 0; start < text.size();) {
                std::size_t end = text.find('\n', start);
                end = end == std::string::npos ? text.size() : end;
                const std::string part = text.substr(start, end - start);
                if (!part.empty() && part.rfind("***", 0) != 0) {
                    report += report.empty() ? part : "; " + part;
                }
                start = end + 1;
            }
            damage = "is damaged: it fails its integrity check (" + report + ")";
        } else if (rc == SQLITE_ROW && !HasRegistrySchema(db)) {
            damage = "is a database, but not a registry store";
        }
    }
    sqlite3_close_v2(db);
    return damage.empty() ? static_cast<LONG>(ERROR_SUCCESS) : fail(damage);
}

// The result is what the fold columns hold and what lookups compare, so a change to this mapping
// would stop existing rows from being found. Each code point maps to exactly one other: "Straße"
// becomes "STRAßE", not "STRASSE".
std::string FoldRegistryName(const std::string& name) {
    const WString wide = Utf8ToUtf16(name);
    WString folded;
    folded.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size();) {
        UChar32 c;
        // Joins a surrogate pair into one code point and moves i by one or two units. An unpaired
        // surrogate comes out as itself and is copied through by the BMP branch.
        U16_NEXT(wide.data(), i, wide.size(), c);
        const UChar32 upper = u_toupper(c);
        if (U_IS_BMP(upper)) {
            folded.push_back(static_cast<char16_t>(upper));
        } else {
            // Above U+FFFF the code point is split again: U+10428 upper-cases to U+10400, which is
            // pushed as D801 DC00.
            folded.push_back(static_cast<char16_t>(U16_LEAD(upper)));
            folded.push_back(static_cast<char16_t>(U16_TRAIL(upper)));
        }
    }
    return Utf16ToUtf8(folded);
}

// Counts UTF-16 units, not bytes: "é" is two bytes of UTF-8 but counts 1, and a character beyond
// U+FFFF is four bytes and counts 2.
std::size_t RegistryNameLength(const std::string& name) { return Utf8ToUtf16(name).size(); }

// Takes over the connection, which the destructor closes. The process id is noted so that Shared,
// Run and the destructor can recognise a copy inherited through fork().
RegistryStore::RegistryStore(std::string path, sqlite3* db)
    : mPath(std::move(path)), mDb(db), mSerial(NextStoreSerial()), mProcessId(GetCurrentProcessId()) {}

RegistryStore::~RegistryStore() {
    // A copy inherited through fork() is left alone: closing it would
    // disturb the parent's locks on the same file.
    if (mProcessId == GetCurrentProcessId()) {
        sqlite3_close_v2(mDb);
        if (mChanges != nullptr) {
            munmap(mChanges, sizeof(UINT64));
        }
    }
}

// The counter lives in a file of its own, shared by every process that
// opens the store: its writes bump it, and a reader that saw the same count
// before and after knows that nothing was written in between. It belongs to
// the store's owner, as the store does, so that every process that may
// write the store may bump it.
void RegistryStore::MapChangeCounter() {
    const std::string path = mPath + "-changes";
    // O_NOFOLLOW refuses a symbolic link in the counter's place. When the file cannot be opened,
    // mChanges stays null: the store works as usual, but ChangeCount answers false and readers
    // keep nothing.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return;
    }
    struct stat counter {};
    struct stat store {};
    bool usable = fstat(fd, &counter) == 0 && S_ISREG(counter.st_mode);
    // A new file has length zero, and touching a mapped page beyond the end of a file raises
    // SIGBUS. ftruncate extends it with zero bytes, so the count starts at 0; a file already long
    // enough keeps its count.
    if (usable && counter.st_size < static_cast<off_t>(sizeof(UINT64))) {
        usable = ftruncate(fd, sizeof(UINT64)) == 0;
        // When root is the one to set up the counter of a store owned by another account, the file
        // is handed to that account. A failed fchown is ignored and the counter is still mapped
        // here.
        if (usable && geteuid() == 0 && stat(mPath.c_str(), &store) == 0 && counter.st_uid != store.st_uid) {
            (void)!fchown(fd, store.st_uid, store.st_gid);
        }
    }
    // MAP_SHARED lets the other processes that map this file see each increment. The mapping stays
    // valid after the descriptor is closed.
    void* mapped = usable ? mmap(nullptr, sizeof(UINT64), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (mapped != MAP_FAILED) {
        mChanges = static_cast<UINT64*>(mapped);
    }
}

void RegistryStore::CountChange() {
    if (mChanges != nullptr) {
        // Several processes may add to this plain integer at once. An ordinary increment could
        // lose one of two simultaneous additions, and a reader could then miss a write.
        std::atomic_ref<UINT64>(*mChanges).fetch_add(1);
    }
}

bool RegistryStore::ChangeCount(UINT64* count) const {
    if (mChanges == nullptr) {
        return false;
    }
    *count = std::atomic_ref<UINT64>(*mChanges).load();
    return true;
}

// Gives each process one connection per path, which its threads share. The mutex is held while a
// store is being opened, so two threads asking for the same path cannot open it twice.
std::shared_ptr<RegistryStore> RegistryStore::Shared(const std::string& path, LONG* error) {
    static std::mutex sMutex;
    // Allocated and not deleted, so the map outlives static destruction and can still be used by
    // code that runs during it.
    static auto* sStores = new std::map<std::string, std::shared_ptr<RegistryStore>>();
    std::lock_guard<std::mutex> lock(sMutex);
    auto found = sStores->find(path);
    if (found != sStores->end()) {
        if (found->second->mProcessId == GetCurrentProcessId()) {
            *error = ERROR_SUCCESS;
            return found->second;
        }
        // Inherited from the parent process through fork(): the copy is
        // never used again (and its destructor leaves the connection open).
        sStores->erase(found);
    }
    const std::size_t slash = path.rfind('/');
    // For "/a/b/registry.db" this creates "/a/b". A path without a slash, or with its only slash
    // at the front, has no folder to make.
    if (slash != std::string::npos && slash > 0 && CreateFolderTree(path.substr(0, slash), 0755) != ERROR_SUCCESS) {
        *error = kIoFailed;
        return nullptr;
    }
    // Must be asked before the connection is opened, since SQLITE_OPEN_CREATE may make the file.
    // Only a file that was not there gets mode 0600; an existing one keeps the mode it has.
    const bool existed = PathExists(path);
    sqlite3* db = OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (db == nullptr) {
        *error = kIoFailed;
        return nullptr;
    }
    if (!existed) {
        SetFileMode(path, 0600);
    }
    // WAL lets readers go on while a writer works; the schema statements
    // are idempotent, so two processes creating the store at once is safe.
    if (!Exec(db, "PRAGMA journal_mode=WAL") || !Exec(db, "PRAGMA synchronous=NORMAL") ||
        !Exec(db, "BEGIN IMMEDIATE") || !Exec(db, kSchema) || !Exec(db, "COMMIT") || !HasRegistrySchema(db)) {
        // Closing the connection also rolls back the schema transaction if one of the steps failed
        // after BEGIN IMMEDIATE.
        sqlite3_close_v2(db);
        *error = kIoFailed;
        return nullptr;
    }
    std::shared_ptr<RegistryStore> store(new RegistryStore(path, db));
    // Comes after the schema steps because it compares the counter's owner with that of the
    // store's file, which must exist by then.
    store->MapChangeCounter();
    sStores->emplace(path, store);
    *error = ERROR_SUCCESS;
    return store;
}

// Opens a store of its own for one file: it is not entered in the shared map, belongs to the
// caller and has no change counter, so ChangeCount on it answers false. WAL mode is not requested
// here either.
std::unique_ptr<RegistryStore> RegistryStore::OpenFile(const std::string& path, bool create, LONG* error) {
    if (create && PathExists(path)) {
        *error = ERROR_ALREADY_EXISTS;
        return nullptr;
    }
    if (!create && !PathExists(path)) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    // SQLite puts off reading the file, so one that is not a database may well open without error.
    // The first real read is in HasRegistrySchema, which then rejects it.
    sqlite3* db = OpenConnection(path, create ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY);
    if (db == nullptr) {
        *error = create ? kIoFailed : static_cast<LONG>(ERROR_NOT_REGISTRY_FILE);
        return nullptr;
    }
    if (create) {
        SetFileMode(path, 0600);
        if (!Exec(db, kSchema)) {
            sqlite3_close_v2(db);
            *error = kIoFailed;
            return nullptr;
        }
    } else if (!HasRegistrySchema(db)) {
        sqlite3_close_v2(db);
        *error = ERROR_NOT_REGISTRY_FILE;
        return nullptr;
    }
    *error = ERROR_SUCCESS;
    return std::unique_ptr<RegistryStore>(new RegistryStore(path, db));
}

LONG RegistryStore::Read(const std::function<LONG(RegistryTransaction&)>& work) { return Run(false, work); }

LONG RegistryStore::Write(const std::function<LONG(RegistryTransaction&)>& work) { return Run(true, work); }

// Runs `work` inside one transaction, and its result decides the outcome: a write commits on
// ERROR_SUCCESS and is undone as a whole on any other code. Steps of a write can therefore simply
// return an error without cleaning up.
LONG RegistryStore::Run(bool write, const std::function<LONG(RegistryTransaction&)>& work) {
    // The mutex is held for as long as `work` runs and is not recursive, so `work` must use the
    // transaction it is given and must not call Read or Write on the same store.
    std::lock_guard<std::mutex> lock(mMutex);
    // A SQLite connection must not be carried across fork(), so a child using the parent's object
    // gets an error here.
    if (mProcessId != GetCurrentProcessId()) {
        return kIoFailed;
    }
    // BEGIN IMMEDIATE takes the write lock at once, so the wait for another writer happens here,
    // before any work is done. A plain BEGIN lets reads go on beside a writer and gives them one
    // consistent view.
    if (!Exec(mDb, write ? "BEGIN IMMEDIATE" : "BEGIN")) {
        return kIoFailed;
    }
    RegistryTransaction transaction(mDb);
    const LONG result = work(transaction);
    // A read has nothing to undo, so it ends with COMMIT whatever its result.
    if (result != ERROR_SUCCESS || !write) {
        Exec(mDb, write ? "ROLLBACK" : "COMMIT");
        return result;
    }
    // A failed COMMIT can leave the transaction open; without the rollback the next BEGIN on this
    // connection would fail.
    if (!Exec(mDb, "COMMIT")) {
        Exec(mDb, "ROLLBACK");
        return kIoFailed;
    }
    // Counted only after the commit. If it came earlier, a reader could take the new count, still
    // read the old data and keep it as current.
    CountChange();
    return ERROR_SUCCESS;
}

// A key id can outlive its row, so a missing row means the key was deleted, not that a name was
// not found.
LONG RegistryTransaction::KeyExists(RegKeyId key) {
    Statement select(mDb, "SELECT 1 FROM reg_keys WHERE id=?");
    const int rc = select.Bind(1, key).Step();
    if (rc == SQLITE_ROW) {
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? static_cast<LONG>(ERROR_KEY_DELETED) : kIoFailed;
}

// Looks one level down only, by folded name. Any result other than a row or a normal end is an I/O
// failure, so a store error is not mistaken for a missing key; the other lookups follow the same
// pattern.
LONG RegistryTransaction::FindChild(RegKeyId parent, const std::string& name, RegKeyId* child) {
    Statement select(mDb, "SELECT id FROM reg_keys WHERE parent=? AND fold=?");
    const int rc = select.Bind(1, parent).Bind(2, FoldRegistryName(name)).Step();
    if (rc == SQLITE_ROW) {
        *child = select.Int(0);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? static_cast<LONG>(ERROR_FILE_NOT_FOUND) : kIoFailed;
}

LONG RegistryTransaction::CreateChild(RegKeyId parent, const std::string& name, RegKeyId* child, bool* created) {
    *created = false;
    const LONG found = FindChild(parent, name, child);
    // Returns both for a key that already exists, with `created` false, and for an I/O failure.
    // Only a definite "not found" goes on to insert.
    if (found != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
        return found;
    }
    Statement insert(mDb, "INSERT INTO reg_keys(parent, name, fold, last_write) VALUES(?,?,?,?)");
    if (insert.Bind(1, parent).Bind(2, name).Bind(3, FoldRegistryName(name)).Bind(4, Now()).Step() != SQLITE_DONE) {
        return kIoFailed;
    }
    *child = sqlite3_last_insert_rowid(mDb);
    *created = true;
    // A new sub-key counts as a change of its parent, so the parent's last-write time moves too.
    return Touch(parent);
}

// Walks down one component at a time and stops at the first failure, leaving `key` untouched. No
// components gives `start` itself, after checking that it still exists.
LONG RegistryTransaction::Resolve(RegKeyId start, const std::vector<std::string>& components, RegKeyId* key) {
    LONG result = KeyExists(start);
    RegKeyId current = start;
    for (std::size_t i = 0; result == ERROR_SUCCESS && i < components.size(); ++i) {
        result = FindChild(current, components[i], &current);
    }
    if (result == ERROR_SUCCESS) {
        *key = current;
    }
    return result;
}

// The root's NULL parent reads as 0 and is returned with ERROR_SUCCESS.
LONG RegistryTransaction::ParentOf(RegKeyId key, RegKeyId* parent) {
    Statement select(mDb, "SELECT parent FROM reg_keys WHERE id=?");
    const int rc = select.Bind(1, key).Step();
    if (rc == SQLITE_ROW) {
        *parent = select.Int(0);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? static_cast<LONG>(ERROR_KEY_DELETED) : kIoFailed;
}

// Replaces a descriptor the key already has, and does not move the key's last-write time.
LONG RegistryTransaction::SetKeySecurity(RegKeyId key, const std::vector<BYTE>& descriptor) {
    Statement upsert(mDb, "INSERT OR REPLACE INTO reg_key_security(key, descriptor) VALUES(?, ?)");
    return upsert.Bind(1, key).BindBlob(2, descriptor.data(), descriptor.size()).Step() == SQLITE_DONE ? ERROR_SUCCESS
                                                                                                         : kIoFailed;
}

// Looks at this key alone: ERROR_FILE_NOT_FOUND means that it has no descriptor of its own and
// says nothing of its parents.
LONG RegistryTransaction::KeySecurity(RegKeyId key, std::vector<BYTE>* descriptor) {
    Statement select(mDb, "SELECT descriptor FROM reg_key_security WHERE key=?");
    if (!select.Ok()) {
        // A tree saved before keys kept descriptors has no such table.
        return ERROR_FILE_NOT_FOUND;
    }
    const int rc = select.Bind(1, key).Step();
    if (rc == SQLITE_ROW) {
        *descriptor = select.Blob(0);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? static_cast<LONG>(ERROR_FILE_NOT_FOUND) : kIoFailed;
}

LONG RegistryTransaction::GetValue(RegKeyId key, const std::string& name, RegValueRecord* value) {
    Statement select(mDb, "SELECT name, type, data FROM reg_values WHERE key=? AND fold=?");
    const int rc = select.Bind(1, key).Bind(2, FoldRegistryName(name)).Step();
    if (rc == SQLITE_ROW) {
        value->mName = select.Text(0);
        value->mType = static_cast<DWORD>(select.Int(1));
        value->mData = select.Blob(2);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? static_cast<LONG>(ERROR_FILE_NOT_FOUND) : kIoFailed;
}

LONG RegistryTransaction::SetValue(RegKeyId key, const std::string& name, DWORD type, const BYTE* data,
                                   std::size_t size) {
    // An existing value keeps its spelling and its place in the order.
    Statement upsert(mDb,
                     "INSERT INTO reg_values(key, name, fold, type, data) VALUES(?,?,?,?,?)"
                     " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
    // The upsert changes the row in place. INSERT OR REPLACE would delete it and add one with a
    // new rowid, moving the value to the end of the enumeration. If "Port" exists, setting "PORT"
    // changes its data and the name stays "Port".
    upsert.Bind(1, key).Bind(2, name).Bind(3, FoldRegistryName(name)).Bind(4, type).BindBlob(5, data, size);
    if (upsert.Step() != SQLITE_DONE) {
        return kIoFailed;
    }
    return Touch(key);
}

LONG RegistryTransaction::DeleteValue(RegKeyId key, const std::string& name) {
    Statement remove(mDb, "DELETE FROM reg_values WHERE key=? AND fold=?");
    if (remove.Bind(1, key).Bind(2, FoldRegistryName(name)).Step() != SQLITE_DONE) {
        return kIoFailed;
    }
    // A DELETE that matches nothing still ends in SQLITE_DONE, so the row count tells the
    // difference. It must be read before Touch, whose UPDATE overwrites it.
    if (sqlite3_changes(mDb) == 0) {
        return ERROR_FILE_NOT_FOUND;
    }
    return Touch(key);
}

// The index is a position, not an identity: with values A, B, C, deleting A moves B to index 0, so
// a caller that deletes while counting upwards skips values.
LONG RegistryTransaction::ValueAt(RegKeyId key, DWORD index, RegValueRecord* value) {
    Statement select(mDb, "SELECT name, type, data FROM reg_values WHERE key=? ORDER BY rowid LIMIT 1 OFFSET ?");
    const int rc = select.Bind(1, key).Bind(2, index).Step();
    if (rc == SQLITE_ROW) {
        value->mName = select.Text(0);
        value->mType = static_cast<DWORD>(select.Int(1));
        value->mData = select.Blob(2);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? static_cast<LONG>(ERROR_NO_MORE_ITEMS) : kIoFailed;
}

// Appends to `values` without clearing it, and a failure part way leaves the rows read so far.
LONG RegistryTransaction::ListValues(RegKeyId key, std::vector<RegValueRecord>* values) {
    Statement select(mDb, "SELECT name, type, data FROM reg_values WHERE key=? ORDER BY rowid");
    select.Bind(1, key);
    int rc;
    while ((rc = select.Step()) == SQLITE_ROW) {
        values->push_back({select.Text(0), static_cast<DWORD>(select.Int(1)), select.Blob(2)});
    }
    return rc == SQLITE_DONE ? ERROR_SUCCESS : kIoFailed;
}

LONG RegistryTransaction::ChildAt(RegKeyId key, DWORD index, RegKeyRecord* child) {
    // Sorting by fold compares the upper-cased names byte by byte, so "beta" comes after "ALPHA"
    // whatever the case they were written in.
    Statement select(mDb, "SELECT name, last_write FROM reg_keys WHERE parent=? ORDER BY fold LIMIT 1 OFFSET ?");
    const int rc = select.Bind(1, key).Bind(2, index).Step();
    if (rc == SQLITE_ROW) {
        child->mName = select.Text(0);
        child->mLastWrite = select.Int(1);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? static_cast<LONG>(ERROR_NO_MORE_ITEMS) : kIoFailed;
}

LONG RegistryTransaction::ListChildren(RegKeyId key, std::vector<RegKeyRecord>* children) {
    Statement select(mDb, "SELECT name, last_write FROM reg_keys WHERE parent=? ORDER BY fold");
    select.Bind(1, key);
    int rc;
    while ((rc = select.Step()) == SQLITE_ROW) {
        children->push_back({select.Text(0), select.Int(1)});
    }
    return rc == SQLITE_DONE ? ERROR_SUCCESS : kIoFailed;
}

// COUNT gives a row even when nothing matches, so a deleted key answers 0 and ERROR_SUCCESS;
// callers that care must check the key first.
LONG RegistryTransaction::CountChildren(RegKeyId key, DWORD* count) {
    Statement select(mDb, "SELECT COUNT(*) FROM reg_keys WHERE parent=?");
    if (select.Bind(1, key).Step() != SQLITE_ROW) {
        return kIoFailed;
    }
    *count = static_cast<DWORD>(select.Int(0));
    return ERROR_SUCCESS;
}

LONG RegistryTransaction::KeyInfo(RegKeyId key, RegKeyRecord* info) {
    Statement select(mDb, "SELECT name, last_write FROM reg_keys WHERE id=?");
    const int rc = select.Bind(1, key).Step();
    if (rc == SQLITE_ROW) {
        info->mName = select.Text(0);
        info->mLastWrite = select.Int(1);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? static_cast<LONG>(ERROR_KEY_DELETED) : kIoFailed;
}

// Climbs from the key to the root, putting each name in front: for App below Software the list is
// first {App}, then {Software, App}. The root's empty name is left out, so the root itself gives
// an empty list.
LONG RegistryTransaction::PathOf(RegKeyId key, std::vector<std::string>* names) {
    names->clear();
    RegKeyId current = key;
    // The depth bound keeps a damaged store (a cycle) from looping forever.
    for (int depth = 0; current != kRegistryRootKeyId; ++depth) {
        RegKeyRecord info;
        RegKeyId parent = 0;
        LONG result = KeyInfo(current, &info);
        if (result == ERROR_SUCCESS) {
            result = ParentOf(current, &parent);
        }
        if (result != ERROR_SUCCESS) {
            return result;
        }
        if (depth > 4096) {
            return kIoFailed;
        }
        names->insert(names->begin(), info.mName);
        current = parent;
    }
    return ERROR_SUCCESS;
}

// Deletes the key with everything below it and does not check for sub-keys; a caller that must
// refuse such a key has to use CountChildren first.
LONG RegistryTransaction::DeleteKey(RegKeyId key) {
    if (key == kRegistryRootKeyId) {
        return ERROR_ACCESS_DENIED;
    }
    RegKeyId parent = 0;
    // The parent must be read before the row is deleted, since Touch needs it afterwards.
    LONG result = ParentOf(key, &parent);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // Foreign-key cascades remove the sub-keys and every value below.
    Statement remove(mDb, "DELETE FROM reg_keys WHERE id=?");
    if (remove.Bind(1, key).Step() != SQLITE_DONE) {
        return kIoFailed;
    }
    return Touch(parent);
}

// Empties the key but keeps its row, and so its id, name and security descriptor. Foreign-key
// cascades remove what lies below the direct sub-keys.
LONG RegistryTransaction::ClearKey(RegKeyId key) {
    Statement values(mDb, "DELETE FROM reg_values WHERE key=?");
    Statement children(mDb, "DELETE FROM reg_keys WHERE parent=?");
    if (values.Bind(1, key).Step() != SQLITE_DONE || children.Bind(1, key).Step() != SQLITE_DONE) {
        return kIoFailed;
    }
    return Touch(key);
}

// Reads the whole subtree into memory, depth first. A copy can therefore clear or overwrite its
// destination afterwards even when that overlaps the source.
LONG RegistryTransaction::ReadTree(RegKeyId key, RegTreeNode* tree) {
    RegKeyRecord info;
    LONG result = KeyInfo(key, &info);
    if (result == ERROR_SUCCESS) {
        tree->mName = info.mName;
        result = KeySecurity(key, &tree->mSecurity);
        // Having no descriptor is the normal case and is recorded as an empty one, which WriteTree
        // takes to mean that there is none to set.
        if (result == ERROR_FILE_NOT_FOUND) {
            tree->mSecurity.clear();
            result = ERROR_SUCCESS;
        }
    }
    if (result == ERROR_SUCCESS) {
        result = ListValues(key, &tree->mValues);
    }
    std::vector<RegKeyRecord> children;
    if (result == ERROR_SUCCESS) {
        result = ListChildren(key, &children);
    }
    for (std::size_t i = 0; result == ERROR_SUCCESS && i < children.size(); ++i) {
        RegKeyId child = 0;
        // ListChildren gives names without ids, so each child is looked up again. Both happen in
        // one transaction, so a child cannot vanish in between.
        result = FindChild(key, children[i].mName, &child);
        if (result == ERROR_SUCCESS) {
            tree->mChildren.emplace_back();
            result = ReadTree(child, &tree->mChildren.back());
        }
    }
    return result;
}

// Adds to what the key already holds: values and sub-keys that the tree lacks stay, so a
// replacement needs ClearKey first. The top node's name is not used; the destination keeps its
// own. Values are written in list order, which keeps their enumeration order.
LONG RegistryTransaction::WriteTree(RegKeyId key, const RegTreeNode& tree) {
    LONG result = tree.mSecurity.empty() ? ERROR_SUCCESS : SetKeySecurity(key, tree.mSecurity);
    for (std::size_t i = 0; result == ERROR_SUCCESS && i < tree.mValues.size(); ++i) {
        const RegValueRecord& value = tree.mValues[i];
        result = SetValue(key, value.mName, value.mType, value.mData.data(), value.mData.size());
    }
    for (std::size_t i = 0; result == ERROR_SUCCESS && i < tree.mChildren.size(); ++i) {
        RegKeyId child = 0;
        bool created = false;
        result = CreateChild(key, tree.mChildren[i].mName, &child, &created);
        if (result == ERROR_SUCCESS) {
            result = WriteTree(child, tree.mChildren[i]);
        }
    }
    return result;
}

// An UPDATE that matches no row also ends in SQLITE_DONE, so success here does not prove that the
// key exists.
LONG RegistryTransaction::Touch(RegKeyId key) {
    Statement update(mDb, "UPDATE reg_keys SET last_write=? WHERE id=?");
    return update.Bind(1, Now()).Bind(2, key).Step() == SQLITE_DONE ? ERROR_SUCCESS : kIoFailed;
}
