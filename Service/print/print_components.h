// The parts of the print server that print support starts, stops and
// tells about setting changes: the print queue list and the print
// sessions (the LPR and PAP listeners).
//
// Each is installed the one way of platform/seam.h by the library that
// implements it; the default stands for a print server whose queues or
// listeners are not in this process: it logs that (category PrintUtil: at
// WARN at the start of print support, otherwise at DEBUG) and does
// nothing, with a start that succeeds.
#pragma once

#include "platform/seam.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <memory>
#include <string>

class SpoolReader;
class vessik_job;

// What the print sessions learn of the queue a client named.
struct PrintQueueLookup {
    WString mName;                // the queue's own spelling: its spool folder
    bool mDirectPrint = false;
    bool mRequiresCodes = false;  // also while its validators are misconfigured
    std::string mPPDPath;         // narrow, as GetPPDPathNarrow gives it
};

class PrintQueueList {
public:
    virtual ~PrintQueueList() = default;
    static PrintQueueList& Default();
    // Loads the queue definitions and brings the queues up (the result is
    // not looked at by print support).
    virtual bool LoadQueuesFromRegistry();
    // Stops every queue (service stop).
    virtual void StopAllQueues();
    // Opens or closes every AppleTalk-shared queue's listener after
    // SupportAppleTalkPrinting changed.
    virtual void StartOrStopAllPapSockets();
    // Re-arms the offline-job timers of every queue: 0 the auto-delete
    // timers, 1 the retry timers.
    virtual void ResetAutoDeleteTimersOnAllQueues(DWORD which);

    // ---- what the LPR and PAP sessions ask ----
    // The queue of that UTF-8 name, compared as the queue list compares
    // names. Default: none (no queues in this process).
    virtual bool FindQueueByUTF8Name(const std::string& name, PrintQueueLookup* found);
    // Whether a job's data carries the codes the queue's validators accept.
    // False also when the queue is gone.
    virtual bool CheckCodesInPostScript(const std::string& name, const SpoolReader& data);
    // Hands a received job to its queue. False when the queue is gone: the
    // job then stays with the caller.
    virtual bool AddJob(const std::string& name, std::unique_ptr<vessik_job>& job);
};

class PrintSessions {
public:
    virtual ~PrintSessions() = default;
    static PrintSessions& Default();
    // The listener thread and its events (service start and stop).
    virtual bool InitializePrintSessions();
    virtual void ShutdownPrintSessions();
    // Starts the print services (listening) / restarts them on a new LPR
    // port; the restart acts only while they run.
    virtual void StartPrintServices();
    virtual void RestartPrintServices();
    // The print server's state (kPrintServerState_Running while the print
    // services run) and its status text. Default: not running, empty text.
    virtual DWORD GetPrintServerStatus(WString* text);
};
