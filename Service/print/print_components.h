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
