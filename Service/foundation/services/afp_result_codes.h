// AFP result codes: the negative error numbers of the AFP protocol that the
// server returns to clients. Windows errors become one of these through
// MapWin32ErrorToAFPError (afp_util.h); anything unmapped is afpMiscErr.
#pragma once

#include <cstdint>

using AFPResult = std::int32_t;

// Zero is the one value here that is not negative, so a sign test separates success from failure.
// The numbers travel to clients and must stay as they are. From afpAccessDenied to
// afpDiskQuotaExceeded they run without a gap from -5000 to -5047.
constexpr AFPResult afpNoErr = 0;
// Lies outside the -5000 block and differs from afpSessClosed (-5022), so a range test on that
// block misses it.
constexpr AFPResult afpASPSessClosed = -1072;
constexpr AFPResult afpAccessDenied = -5000;
constexpr AFPResult afpAuthContinue = -5001;
constexpr AFPResult afpBadUAM = -5002;
constexpr AFPResult afpBadVersNum = -5003;
constexpr AFPResult afpBitmapErr = -5004;
constexpr AFPResult afpCantMove = -5005;
// MapWin32ErrorToAFPError gives this for a sharing violation, while a lock violation becomes
// afpLockErr.
constexpr AFPResult afpDenyConflict = -5006;
constexpr AFPResult afpDirNotEmpty = -5007;
// Also the mapped result for an exceeded Windows quota, although afpDiskQuotaExceeded exists as a
// code of its own.
constexpr AFPResult afpDiskFull = -5008;
constexpr AFPResult afpEofErr = -5009;
constexpr AFPResult afpFileBusy = -5010;
constexpr AFPResult afpFlatVol = -5011;
constexpr AFPResult afpItemNotFound = -5012;
constexpr AFPResult afpLockErr = -5013;
// The fallback of the Windows error mapping, so receiving it does not tell which error occurred.
constexpr AFPResult afpMiscErr = -5014;
constexpr AFPResult afpNoMoreLocks = -5015;
constexpr AFPResult afpNoServer = -5016;
constexpr AFPResult afpObjectExists = -5017;
// A missing file, a missing path and a pending delete all map here; the mapping never yields
// afpItemNotFound or afpDirNotFound.
constexpr AFPResult afpObjectNotFound = -5018;
constexpr AFPResult afpParmErr = -5019;
constexpr AFPResult afpRangeNotLocked = -5020;
constexpr AFPResult afpRangeOverlap = -5021;
constexpr AFPResult afpSessClosed = -5022;
constexpr AFPResult afpUserNotAuth = -5023;
constexpr AFPResult afpCallNotSupported = -5024;
constexpr AFPResult afpObjectTypeErr = -5025;
constexpr AFPResult afpTooManyFilesOpen = -5026;
constexpr AFPResult afpServerGoingDown = -5027;
constexpr AFPResult afpCantRename = -5028;
constexpr AFPResult afpDirNotFound = -5029;
constexpr AFPResult afpIconTypeError = -5030;
constexpr AFPResult afpVolLocked = -5031;
constexpr AFPResult afpObjectLocked = -5032;
constexpr AFPResult afpContainsSharedErr = -5033;
constexpr AFPResult afpIDNotFound = -5034;
constexpr AFPResult afpIDExists = -5035;
constexpr AFPResult afpDiffVolErr = -5036;
constexpr AFPResult afpCatalogChanged = -5037;
constexpr AFPResult afpSameObjectErr = -5038;
constexpr AFPResult afpBadIDErr = -5039;
constexpr AFPResult afpPwdSameErr = -5040;
constexpr AFPResult afpPwdTooShortErr = -5041;
constexpr AFPResult afpPwdExpiredErr = -5042;
constexpr AFPResult afpInsideSharedErr = -5043;
constexpr AFPResult afpInsideTrashErr = -5044;
constexpr AFPResult afpPwdNeedsChangeErr = -5045;
constexpr AFPResult afpPwdPolicyErr = -5046;
constexpr AFPResult afpDiskQuotaExceeded = -5047;
constexpr AFPResult afpCantMountMoreSrvre = -5061;

// Spellings some texts use for the same codes.
constexpr AFPResult afpParamErr = afpParmErr;
// An alias has the same value as its original, so a switch that lists both as case labels does not
// compile.
constexpr AFPResult afpEofError = afpEofErr;
