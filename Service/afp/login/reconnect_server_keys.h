// The server keys reconnect credentials are encrypted under: a current key
// and the previous one, kept in the service's security key (each stored
// form enciphered under the credential key, with the current key's
// creation time) and rotated lazily: the first request for the current key
// after its lifetime (ReconnectServerKeyLifetime) makes the current key the
// previous one and a fresh random key current. A credential thus stays
// valid for one rotation.
//
// One lock (the reconnect key lock) guards both keys; it is taken alone.
// The rotation writes the registry as the service, never as the user a
// worker is acting for. Keys never loaded are loaded on first use (a key
// of zeros would let anyone forge credentials).
#pragma once

#include "platform/win_types.h"

// Loads both keys from the registry (a missing current key is generated
// and stored; a missing previous key leaves none).
void InitializeReconnectServerKeys();
// A copy of the current key, after rotating when it has expired.
void GetCurrentReconnectServerKey(BYTE key[16]);
// A copy of the previous key; false (zeros) when there is none.
bool GetPreviousReconnectServerKey(BYTE key[16]);
// Forgets both keys (the next use loads them again).
void ResetReconnectServerKeysForTesting();

// Registry value names in the security key.
constexpr const char* kReconnectServerDataValue = "ReconnectServerData";
constexpr const char* kPreviousReconnectServerDataValue = "PreviousReconnectServerData";
constexpr const char* kReconnectServerDataCreationTimeValue = "ReconnectServerDataCreationTime";
