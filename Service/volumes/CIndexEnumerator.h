// One thread that fills a search index with a record for every file and
// folder of a folder tree: the whole volume when an index is built, or a
// folder moved into the volume. Started once; stopped by its stop event,
// which also ends a build early (the index then deletes its file, so an
// incomplete index never outlives its object).
#pragma once

#include "platform/sync.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <thread>

class CSearchIndex;

class CIndexEnumerator {
public:
    CIndexEnumerator(const WString& path, CSearchIndex* index);
    // Stops the thread and waits for it.
    ~CIndexEnumerator();
    CIndexEnumerator(const CIndexEnumerator&) = delete;
    CIndexEnumerator& operator=(const CIndexEnumerator&) = delete;

    // False when the thread cannot start (the last error set).
    bool Start();
    void Stop();
    bool HasThread() const { return mStarted; }
    // True when there is no thread or it ends within `milliseconds`.
    bool IsDone(DWORD milliseconds);

private:
    void EnumThread();

    std::thread mEnumThread;
    bool mStarted = false;
    Event mStopEvent{eEventReset_Auto};
    Event mDone{eEventReset_Manual};
    WString mPath;
    CSearchIndex* mIndex;
};
