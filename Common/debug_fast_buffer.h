// The fast buffer: up to fifty pre-formatted log lines that hot paths write
// without touching the file. The lines reach the file when the fifty slots
// are full, before any DebugOut line, or when someone flushes explicitly;
// each keeps the time stamp of the moment it was logged.
#pragma once

#include "platform/sync.h"
#include "platform/win_types.h"

#include <cstddef>

constexpr std::size_t kFastBufferSlots = 50;

CRITICAL_SECTION& GetFastBufferLock();

// Stores one line; the caller holds the fast-buffer lock. Returns its length.
std::size_t DebugOutFastBuffer(const char* message, LONG level, DWORD category, const char* file, LONG line);

// Writes the pending lines to the log stream (and flushes the stream when
// `flushFile`). Nothing when no log is open.
void FlushDebugOutFastBuffer(bool flushFile);

std::size_t FastBufferPendingCount();
