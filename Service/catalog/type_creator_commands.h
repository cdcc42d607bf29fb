// The administration commands on the extension to type/creator map: the
// handlers that the administration server runs for them on a client's
// pipe, over the process's map (type_creator_map.h).
//
// Wire forms (admin_pipe_values.h): u8, u16 and u32 big-endian; a code is the
// u32 of a type or creator code (its characters travel last first); an
// extension is a u16 byte count and its bytes (without the period); a
// comment a u8 byte count and its bytes.
//
//   Handler                        Request                                 Reply
//   DoEnumTypeCreators             none                                    per entry: u32 0, u32 entry number,
//                                                                          code type, code creator, u8 count and
//                                                                          comment; then u32 0xFFFFFFFF
//   DoEnumExtensions               none                                    per extension: u32 0, u16 count and
//                                                                          name; then u32 0xFFFFFFFF
//   DoAddTypeCreator               code type, code creator, comment         none
//   DoEditTypeCreator              code type, code creator, comment,        none
//                                  u32 entry number
//   DoDeleteTypeCreator            code type, code creator, u32 entry       none (the codes are not used)
//   DoGetTypeCreatorForExtension   extension                               code type, code creator (the defaults
//                                                                          when the extension is not mapped)
//   DoSetExtensionMapping          extension, code type, code creator,     none (the codes are not used)
//                                  u32 entry number
//   DoDeleteExtensionMapping       extension                               none
//
// Every handler returns false only when its request cannot be read (the
// connection then ends); a list whose writes fail stops early but still
// tries to send its end mark, and answers whether that write succeeded.
// Where the protocol has no reply, `result`, when given, receives what the
// map answered (ERROR_SUCCESS, or the error of type_creator_map.h;
// ERROR_INVALID_PARAMETER also for an extension longer than 255 bytes) for
// the administration server to report; failures are logged (MacFile).
// Comments are listed with at most 255 bytes (cut at a character
// boundary).
#pragma once

#include "Common/admin_pipe_values.h"
#include "platform/win_types.h"

// The longest extension a request may carry.
constexpr DWORD kMaxAdminExtensionBytes = 255;

bool DoEnumTypeCreators(AdminPipe& pipe);
bool DoEnumExtensions(AdminPipe& pipe);
bool DoAddTypeCreator(AdminPipe& pipe, DWORD* result = nullptr);
bool DoEditTypeCreator(AdminPipe& pipe, DWORD* result = nullptr);
bool DoDeleteTypeCreator(AdminPipe& pipe, DWORD* result = nullptr);
bool DoGetTypeCreatorForExtension(AdminPipe& pipe);
bool DoSetExtensionMapping(AdminPipe& pipe, DWORD* result = nullptr);
bool DoDeleteExtensionMapping(AdminPipe& pipe, DWORD* result = nullptr);
