// The name and address helpers of the HTTP server's master-server logic:
// whether a host belongs to this server, what name a configured server
// name resolves to, this server's own DNS name, and the host-text tests.
// Resolution failures answer false and are logged at DEBUG (category
// HTTPSession); nothing else changes.
#pragma once

#include "platform/net_interfaces.h"
#include "platform/text.h"

#include <string>

// Only characters of an address: without '[' only "0123456789.:", with a
// '[' only "[]0123456789ABCDEFabcdef.:". An empty text counts as one.
bool IsIPAddressLiteral(const std::string& text);
bool IsIPAddressLiteral(const WString& text);

// Each character through the C library's upper-case mapping.
void ToUpperInPlace(std::string& text);

// Whether `host` resolves to one of the addresses the server listens on
// (while it runs; else this service's addresses with the loopback ones).
// `numericOnly` accepts only a numeric address (brackets around an IPv6
// address are allowed). `match`, when given, receives the matching entry,
// or the last one examined.
bool IsOneOfOwn(const std::string& host, ResolvedHostEntry* match, bool numericOnly);

// The configured server name in capitals resolved to the name to use: an
// address by reverse look-up, "LOCALHOST" as itself, any other name by its
// canonical name.
bool ResolveServerName(std::string name, std::string* resolved);

// On a cluster the cluster's network name, otherwise the host's canonical
// DNS name (at most 255 characters); false when the system cannot give it.
bool GetServerDNSName(WString* name);
