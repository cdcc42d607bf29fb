// The pool of directory connections: lent one thread at a time, made on
// demand up to the configured bound, trimmed to 2 idle ones when 4 wait.
#include "Service/security/DirectoryServices.h"

#include "Common/log_entry_points.h"
#include "Service/security/security_settings.h"
#include "platform/clock.h"

#include <algorithm>

namespace {

// Holds each connection in one of two lists, idle or lent, while mTotal counts both plus any still
// being made. GetConnection moves one from idle to lent or has MakeConnection build it;
// ReturnConnection moves it back or picks it for deletion. Both lists, the total and the settings
// are shared under mLock, while building, deleting and signalling run with the lock released.
// Configure has to supply the settings before the first connection is made, and it also lifts the
// state that Quiesce sets.
constexpr std::size_t kTrimAt = 4;
constexpr std::size_t kKeepIdle = 2;

void DeleteAll(std::vector<DirectoryServicesConnection*>& connections) {
    for (DirectoryServicesConnection* connection : connections) {
        delete connection;
    }
    connections.clear();
}

}  // namespace

DirectoryServicesConnectionPool::DirectoryServicesConnectionPool() = default;

// Lent connections are deleted along with the idle ones, so borrowers must have finished with
// theirs before the pool is destroyed.
DirectoryServicesConnectionPool::~DirectoryServicesConnectionPool() {
    QVLOG(DirectoryServices, Debug, "DS POOL : Disposing all connections");
    std::vector<DirectoryServicesConnection*> doomed;
    {
        std::lock_guard<std::mutex> lock(mLock);
        doomed.assign(mAvailable.begin(), mAvailable.end());
        doomed.insert(doomed.end(), mInUse.begin(), mInUse.end());
        mAvailable.clear();
        mInUse.clear();
        mTotal = 0;
    }
    DeleteAll(doomed);
}

// Only stores the settings; MakeConnection reads them later, so connections that already exist are
// not touched. Clearing mQuiesced lets GetConnection lend again after a Quiesce.
void DirectoryServicesConnectionPool::Configure(const std::string& domain, const std::string& server, WORD port,
                                                const std::string& bindName, const std::string& password,
                                                const std::string& baseDN, const std::string& searchOUs,
                                                DWORD scope) {
    std::lock_guard<std::mutex> lock(mLock);
    mDomain = domain;
    mServerAddress = server;
    mPort = port;
    mBindName = bindName;
    mPassword = password;
    mSearchBase = baseDN;
    mSearchOUs = searchOUs;
    mScope = scope;
    mQuiesced = false;
}

// Idle connections go at once. Lent ones stay counted until they come back, when
// ReturnConnectionLocked sees mQuiesced and dooms them: with 5 in total and 3 idle, mTotal drops
// to 2 here and to 0 after both returns.
void DirectoryServicesConnectionPool::Quiesce() {
    std::vector<DirectoryServicesConnection*> doomed;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mQuiesced = true;
        doomed.assign(mAvailable.begin(), mAvailable.end());
        mTotal -= static_cast<DWORD>(mAvailable.size());
        mAvailable.clear();
    }
    // Threads waiting in GetConnection wake, see mQuiesced and give up instead of sitting out
    // their deadline.
    SignalReturned();
    DeleteAll(doomed);
}

// Copies the settings under the lock, then configures the connection without it, so a slow server
// does not block the pool. The caller must not hold mLock, which is not recursive. On failure the
// half-made connection is destroyed and the output is left as it was.
DWORD DirectoryServicesConnectionPool::MakeConnection(std::unique_ptr<DirectoryServicesConnection>* connection) {
    std::string domain, server, bindName, password, base, ous;
    WORD port = 0;
    DWORD scope = 0;
    {
        std::lock_guard<std::mutex> lock(mLock);
        domain = mDomain;
        server = mServerAddress;
        port = mPort;
        bindName = mBindName;
        password = mPassword;
        base = mSearchBase;
        ous = mSearchOUs;
        scope = mScope;
    }
    auto made = std::make_unique<DirectoryServicesConnection>(this);
    const DWORD result = made->Configure(domain, server, port, bindName, password, base, ous, scope);
    if (result == kDS_Success) {
        *connection = std::move(made);
    }
    return result;
}

DirectoryServicesConnection* DirectoryServicesConnectionPool::GetConnection(bool create) {
    std::unique_lock<std::mutex> lock(mLock);
    Clock& clock = Installed<Clock>::Get();
    // The deadline is fixed once, so being woken several times without getting a connection does
    // not lengthen the total wait.
    const UINT64 deadline = clock.TickCount64() + kDirectoryServicesPoolWait;
    while (true) {
        // Checked on each pass and before the idle list, so a thread that was waiting when Quiesce
        // ran also leaves here.
        if (mQuiesced) {
            QVLOG(DirectoryServices, Error, "DS POOL : POOL EXHAUSTED but not permitted to create new connection");
            return nullptr;
        }
        if (!mAvailable.empty()) {
            // Returns are appended at the back, so the front is the connection that has been idle
            // longest.
            DirectoryServicesConnection* connection = mAvailable.front();
            mAvailable.pop_front();
            mInUse.push_back(connection);
            QVLOG(DirectoryServices, Debug, "DS POOL : 0x%08lX - removed connection from pool: %lu avail of %lu",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(connection)),
                  static_cast<unsigned long>(mAvailable.size()), static_cast<unsigned long>(mTotal));
            return connection;
        }
        // Without permission to create, the caller gets an idle connection or nothing; it does not
        // wait for a return.
        if (!create) {
            QVLOG(DirectoryServices, Error, "DS POOL : POOL EXHAUSTED but not permitted to create new connection");
            return nullptr;
        }
        if (mTotal < GetDirectoryServicesMaxConnections()) {
            break;
        }
        // At the bound: wait for a connection to come back. The event is
        // reset under the lock, so a return after this point sets it and
        // the wait ends at once.
        const UINT64 now = clock.TickCount64();
        // Leaving at the deadline also keeps the unsigned subtraction below from wrapping; the
        // remaining wait is at least 1 and at most the full pool wait.
        if (now >= deadline) {
            QVLOG(DirectoryServices, Error,
                  "DS POOL : POOL EXHAUSTED - %lu connections lent and none returned in time",
                  static_cast<unsigned long>(mTotal));
            return nullptr;
        }
        mReturned.Reset();
        // ReturnConnection needs this lock to put a connection back, so it must be free during the
        // wait. Another thread may take the returned connection first, hence the fresh pass
        // through the loop.
        lock.unlock();
        clock.WaitFor(mReturned, static_cast<DWORD>(deadline - now));
        lock.lock();
    }
    // Reserves the place before the lock is released. With a bound of 10 and 9 counted, this
    // thread makes it 10, and a second one arriving during the build waits instead of making an
    // eleventh.
    ++mTotal;
    lock.unlock();
    std::unique_ptr<DirectoryServicesConnection> made;
    const DWORD result = MakeConnection(&made);
    lock.lock();
    if (result != kDS_Success || !made) {
        QVLOG(DirectoryServices, Error,
              "DS POOL : 0x%08lX - ERROR - connection pool exhausted - FAILED to create connection",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(made.get())));
        --mTotal;
        lock.unlock();
        // No connection came back, but the reserved place is free again, so a waiting thread may
        // now try to create one.
        SignalReturned();
        return nullptr;
    }
    DirectoryServicesConnection* connection = made.release();
    mInUse.push_back(connection);
    QVLOG(DirectoryServices, Debug, "DS POOL : no available connections - CREATED connection. Pool count: %d",
          static_cast<int>(mTotal));
    return connection;
}

// Gives a lent connection back; the caller must not use it afterwards, since it may be lent to
// another thread or deleted before this returns. The signal is sent whatever the result, which
// does no harm because waiters check the lists again.
DWORD DirectoryServicesConnectionPool::ReturnConnection(DirectoryServicesConnection* connection) {
    DWORD result = kDS_Success;
    std::vector<DirectoryServicesConnection*> doomed;
    {
        std::lock_guard<std::mutex> lock(mLock);
        result = ReturnConnectionLocked(connection, &doomed);
    }
    SignalReturned();
    // Unbinding talks to the server: never under the pool's lock.
    DeleteAll(doomed);
    return result;
}

// Needs mLock held. It only moves pointers and adjusts the total; connections put in doomed have
// left the pool and are the caller's to delete once the lock is released.
DWORD DirectoryServicesConnectionPool::ReturnConnectionLocked(DirectoryServicesConnection* connection,
                                                              std::vector<DirectoryServicesConnection*>* doomed) {
    const auto key = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(connection));
    // A second return changes nothing.
    if (std::find(mAvailable.begin(), mAvailable.end(), connection) != mAvailable.end()) {
        QVLOG(DirectoryServices, Error,
              "DS POOL : 0x%08lX - ERROR - tried to return connection to pool and it's already available", key);
        return kDS_OperationFailed;
    }
    const auto lent = std::find(mInUse.begin(), mInUse.end(), connection);
    if (lent != mInUse.end()) {
        mInUse.erase(lent);
    } else {
        QVLOG(DirectoryServices, Debug, "DS POOL : 0x%08lX - ERROR - connection not in pool", key);
        // A connection the pool did not know is taken in, so it has to be counted first; if the
        // pool is quiesced, the decrement below cancels this.
        ++mTotal;
    }
    if (mQuiesced) {
        --mTotal;
        doomed->push_back(connection);
    } else {
        mAvailable.push_back(connection);
        QVLOG(DirectoryServices, Debug, "DS POOL : 0x%08lX - returned connection to pool: %lu of %lu avail", key,
              static_cast<unsigned long>(mAvailable.size()), static_cast<unsigned long>(mTotal));
        // A return that brings the idle list to 4 drops the two longest idle and keeps 2: with 6
        // in total, mTotal becomes 4. The gap between the two limits avoids a deletion on each
        // return.
        if (mAvailable.size() >= kTrimAt) {
            while (mAvailable.size() > kKeepIdle) {
                doomed->push_back(mAvailable.front());
                mAvailable.pop_front();
                --mTotal;
            }
            QVLOG(DirectoryServices, Debug, "DS POOL: Available connection pool trimmed. %lu of %lu avail",
                  static_cast<unsigned long>(mAvailable.size()), static_cast<unsigned long>(mTotal));
        }
    }
    return kDS_Success;
}

void DirectoryServicesConnectionPool::SignalReturned() {
    mReturned.Set();
    // GetConnection waits through the installed clock, so the clock is told as well as the event.
    Installed<Clock>::Get().WakeWaiters();
}

std::size_t DirectoryServicesConnectionPool::GetAvailableCount() {
    std::lock_guard<std::mutex> lock(mLock);
    return mAvailable.size();
}

std::size_t DirectoryServicesConnectionPool::GetInUseCount() {
    std::lock_guard<std::mutex> lock(mLock);
    return mInUse.size();
}

// Includes places reserved for connections still being made, so it can exceed the idle and in-use
// counts together.
DWORD DirectoryServicesConnectionPool::GetTotalCount() {
    std::lock_guard<std::mutex> lock(mLock);
    return mTotal;
}
