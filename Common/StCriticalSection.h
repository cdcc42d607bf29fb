// Scoped locks over critical sections.
//
// StCriticalSection is monitored: with the hang monitor on it records the
// enter with the caller's file and line. EnterScopedCriticalSection is the
// plain form for the log's own locks and short stretches.
#pragma once

#include "Common/critical_section_monitor.h"

class StCriticalSection {
public:
    StCriticalSection(CRITICAL_SECTION* section, const char* file, LONG line)
        : mSection(section), mFile(file), mLine(line) {
        EnterMonitoredCriticalSectionAt(mSection, mFile, mLine);
    }
    ~StCriticalSection() { LeaveMonitoredCriticalSectionAt(mSection, mFile, mLine); }
    StCriticalSection(const StCriticalSection&) = delete;
    StCriticalSection& operator=(const StCriticalSection&) = delete;

private:
    CRITICAL_SECTION* mSection;
    const char* mFile;
    LONG mLine;
};

class EnterScopedCriticalSection {
public:
    explicit EnterScopedCriticalSection(CRITICAL_SECTION* section) : mSection(section) { mSection->Enter(); }
    ~EnterScopedCriticalSection() { mSection->Leave(); }
    EnterScopedCriticalSection(const EnterScopedCriticalSection&) = delete;
    EnterScopedCriticalSection& operator=(const EnterScopedCriticalSection&) = delete;

private:
    CRITICAL_SECTION* mSection;
};

// StCriticalSection lock(&section) HERE;
#define ST_CRITICAL_SECTION(name, section) StCriticalSection name((section), __FILE__, __LINE__)
