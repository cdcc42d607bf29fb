/* The guest logon library's one entry point, CreateGuestToken, and the
 * fixed layout of what it reads and writes in the caller's work buffer.
 *
 * The caller writes a request at the start of the work buffer: the message
 * type QVNT_GUEST_REQUEST and the name of the account guests run as. The
 * library checks the buffer's length, looks the account up in the system's
 * user database (using the rest of the buffer as its scratch space), and on
 * success writes the token, the account's identity, over the start of the
 * buffer and points the token handle at it: the token lives in the
 * caller's memory, so the caller may unload the library at once.
 *
 * The library keeps no state. It never yields root's identity: a guest
 * account that is root is refused.
 *
 * Returns 0 on success, otherwise an NT status (below); the token handle is
 * written in every case: the token on success, null otherwise. */
#ifndef QVNTGUEST_H
#define QVNTGUEST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVNT_GUEST_REQUEST 1u
#define QVNT_GUEST_TOKEN_VERSION 1u
#define QVNT_GUEST_ACCOUNT_CHARS 256u
#define QVNT_GUEST_MAX_GROUPS 256u
/* The request, the token and room for the user database's answer. */
#define QVNT_GUEST_MIN_WORK_BUFFER 4096u

#define QVNT_GUEST_STATUS_SUCCESS 0x00000000u
#define QVNT_GUEST_STATUS_INVALID_PARAMETER 0xC000000Du
#define QVNT_GUEST_STATUS_BUFFER_TOO_SMALL 0xC0000023u
#define QVNT_GUEST_STATUS_NO_SUCH_USER 0xC0000064u
#define QVNT_GUEST_STATUS_LOGON_FAILURE 0xC000006Du
#define QVNT_GUEST_STATUS_ACCOUNT_RESTRICTION 0xC000006Eu

typedef struct QVNTGuestRequest {
    uint32_t messageType;                     /* QVNT_GUEST_REQUEST */
    char account[QVNT_GUEST_ACCOUNT_CHARS];   /* NUL-terminated UTF-8 */
} QVNTGuestRequest;

typedef struct QVNTGuestToken {
    uint32_t version;                         /* QVNT_GUEST_TOKEN_VERSION */
    uint32_t uid;
    uint32_t gid;
    uint32_t groupCount;                      /* entries of groups[] used */
    uint32_t groups[QVNT_GUEST_MAX_GROUPS];
    char account[QVNT_GUEST_ACCOUNT_CHARS];   /* as the user database spells it */
} QVNTGuestToken;

typedef uint32_t (*CreateGuestTokenFunction)(void** token, void* workBuffer, uint32_t workBufferLength);

uint32_t CreateGuestToken(void** token, void* workBuffer, uint32_t workBufferLength);

#ifdef __cplusplus
}
#endif

#endif
