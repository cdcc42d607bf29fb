// The print queue commands of the administration pipe: each reads its
// request from the pipe and writes its reply there, in the pipe's encoding
// (Common/admin_pipe_values.h), so that the administration server only
// routes command codes here.
//
// Commands: 70 queue list, 71 add, 72 change settings, 73 delete, 74
// suspend, 75 resume, 76 settings, 77 status, 78 rename, 79 rebuild the
// validators, 80 job list, 81 cancel the active job, 82 delete, 83 suspend
// and 84 resume a job, 85 move a job, 86 export the print log, 95 whether
// shared printers can be replicated, 96 replicate them. Replies with a
// result are u32 0, or u32 0xFFFFFFFF and a string with the reason.
//
// A queue name longer than 255 UTF-16 units is no queue name: the command
// logs it and ends the connection. Commands 82 to 84 answer nothing, also
// for an unknown queue. Command 86 opens its destination as the connected
// administrator, never as the service.
#pragma once

#include "Common/admin_pipe_values.h"
#include "platform/token.h"
#include "platform/win_types.h"

constexpr DWORD kPrintQueueCommand_First = 70;
constexpr DWORD kPrintQueueCommand_Last = 86;
constexpr DWORD kPrintQueueCommand_CanReplicate = 95;
constexpr DWORD kPrintQueueCommand_Replicate = 96;

// The bit command 90 sets when the question about replicating the shared
// printers is still to be asked.
constexpr DWORD kQuestion_ReplicateSharedPrinters = 0x100;

bool IsPrintQueueCommand(DWORD command);

// Runs one command whose code was read already. False when the connection
// must end: the pipe failed or the request was malformed.
bool DoPrintQueueCommand(AdminPipe& pipe, DWORD command, const TokenRef& administrator);

// The print queues' part of command 90: kQuestion_ReplicateSharedPrinters
// while the question was not asked and there are printers to replicate;
// otherwise 0, and the question counts as asked.
DWORD GetPrintQueueQuestions();
