// One enumeration thread over a folder tree (see CIndexEnumerator.h).
#include "Service/volumes/CIndexEnumerator.h"

#include "Common/log_entry_points.h"
#include "Service/volumes/CSearchIndex.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <exception>
#include <system_error>

// Runs one index enumeration on its own thread. Start launches it, the thread passes the path to
// the index together with the stop event, and the done event tells IsDone that it ended. Stop,
// also called on destruction, signals and joins, so the thread never outlives the object.
CIndexEnumerator::CIndexEnumerator(const WString& path, CSearchIndex* index) : mPath(path), mIndex(index) {}

CIndexEnumerator::~CIndexEnumerator() { Stop(); }

bool CIndexEnumerator::Start() {
    ASSERT_LOG(!mStarted);
    if (mStarted) {
        return false;
    }
    try {
        mEnumThread = std::thread([this] { EnumThread(); });
    } catch (const std::system_error& error) {
        // Running out of threads is reported as a lack of memory.
        SetLastError(error.code().value() == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_FUNCTION);
        return false;
    }
    mStarted = true;
    return true;
}

void CIndexEnumerator::Stop() {
    if (mEnumThread.joinable()) {
        // The event must be set before waiters wake, or they would find no reason to stop.
        mStopEvent.Set();
        Installed<Clock>::Get().WakeWaiters();
        mEnumThread.join();
    }
}

bool CIndexEnumerator::IsDone(DWORD milliseconds) {
    // An enumerator that never started counts as done.
    return !mStarted || mDone.Wait(milliseconds) == WAIT_OBJECT_0;
}

void CIndexEnumerator::EnumThread() {
    const std::string path = Utf16ToUtf8(mPath);
    const std::string volume = Utf16ToUtf8(mIndex->GetVolumeName());
    // An exception leaving a thread function would end the process.
    try {
        QVLOG(Search, Info, "Started enumerating  '%s' for volume %s\n", path.c_str(), volume.c_str());
        const UINT64 start = GetTickCount64();
        DWORD count = 0;
        if (!mIndex->EnumPath(mPath, nullptr, &count, mStopEvent)) {
            QVLOG(Search, Info, "Failed to enumerate  '%s'\n", path.c_str());
        }
        QVLOG(Search, Info, "finished enumerating '%s', %d records created in %d ms\n", path.c_str(),
              static_cast<int>(count), static_cast<int>(GetTickCount64() - start));
    } catch (const std::exception& e) {
        QVLOG(Search, Error, "*** CAUGHT EXCEPTION in EnumThread (%s)\n", e.what());
    } catch (...) {
        QVLOG(Search, Error, "*** CAUGHT EXCEPTION in EnumThread\n");
    }
    // Reached after a caught exception too, so waiters are released.
    mDone.Set();
}
