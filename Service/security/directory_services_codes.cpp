// Directory result codes, their texts, the LDAP code mapping and the
// lookup filters.
#include "Service/security/DirectoryServices.h"

#include "platform/text.h"

#include <cstring>

// Translates directory codes into texts and LDAP results into the server's own codes, and builds
// the filter and attribute name for a directory search. BuildDirectoryLookupFilter chooses both by
// the kind of lookup; text keys pass through EscapeLDAPFilterValue and binary ones through
// GuidFilter, so no byte of a key can act as filter syntax. Nothing here keeps state, and the
// returned texts and attribute names are literals that callers must not free.
const char* GetDirectoryServicesErrorText(DWORD code) {
    switch (code) {
    case kDS_Success: return "";
    case kDS_UnhandledException: return "Unhandled Exception";
    case kDS_InvalidCredentials: return "Invalid credentials";
    case kDS_UnreachableServer: return "Unreachable server";
    case kDS_UnknownDomain: return "Unknown domain";
    case kDS_DomainNotSpecified: return "Domain or LDAP server not specified or not reachable";
    case kDS_UserNotFound: return "User not found";
    case kDS_InvalidDomain: return "Invalid domain";
    case kDS_AuthenticationFailed: return "Authentication failed";
    case kDS_NoConnection: return "No LDAP server connection";
    case kDS_OperationFailed: return "Operation failed";
    case kDS_NoSuchObject: return "No such object";
    case kDS_UnknownLDAPError: return "Unknown LDAP error";
    case kDS_BindDetailsNotSpecified: return "Bind details not specified";
    default: return "Unknown error code";
    }
}

// LDAP result codes as the protocol numbers them; the client library's
// own negative codes (server down -1 ... referral limit -17) are the
// protocol's 81 ... 97.
DWORD MapLDAPResult(int ldapResult) {
    int code = ldapResult;
    // For example -1 becomes 80 + 1 = 81 and so kDS_UnreachableServer, while -18 is outside the
    // range, stays negative and ends as kDS_UnknownLDAPError.
    if (code < 0 && code >= -17) {
        code = 80 - code;
    }
    switch (code) {
    case 0: return kDS_Success;
    case 1: return kDS_OperationFailed;
    case 32: return kDS_NoSuchObject;
    case 49: return kDS_InvalidCredentials;
    case 81: return kDS_UnreachableServer;
    default: break;
    }
    // Every other failure is an LDAP error: none is taken for success.
    return kDS_UnknownLDAPError;
}

// Replaces the characters with a meaning in a filter by a backslash and their hex code, so a key
// of * looks for a literal asterisk and does not match every entry. It goes over the input once,
// so the backslashes it adds are not escaped again: a*(b gives a\2a\28b.
std::string EscapeLDAPFilterValue(const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        switch (c) {
        case '*': escaped += "\\2a"; break;
        case '(': escaped += "\\28"; break;
        case ')': escaped += "\\29"; break;
        case '\\': escaped += "\\5c"; break;
        case '\0': escaped += "\\00"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

namespace {

// Writes each byte as a backslash and two hex digits and leaves the parenthesis open, so the
// caller can close it or put a wildcard first. The unsigned cast keeps a byte such as E5 from
// being sign-extended to FFFFFFE5. The string must hold at least count bytes.
std::string GuidFilter(const std::string& bytes, std::size_t count) {
    std::string filter = "(objectGUID=";
    for (std::size_t i = 0; i < count; ++i) {
        filter += FormatA("\\%02X", static_cast<unsigned char>(bytes[i]));
    }
    return filter;
}

}  // namespace

bool BuildDirectoryLookupFilter(int kind, const std::string& key, std::string* filter, const char** attribute) {
    switch (kind) {
    case kDSLookup_UUIDBySID:
        *attribute = "objectGUID";
        *filter = "(objectSID=" + EscapeLDAPFilterValue(key) + ")";
        return true;
    case kDSLookup_SIDByUUID:
    case kDSLookup_NameByUUID:
        // A key of the wrong size is refused before the outputs are written, here and for the
        // four-byte IDs below.
        if (key.size() != 16) {
            return false;
        }
        *attribute = kind == kDSLookup_SIDByUUID ? "objectSID" : "sAMAccountName";
        *filter = GuidFilter(key, 16) + ")";
        return true;
    case kDSLookup_UUIDByName: {
        *attribute = "objectGUID";
        std::string account = key;
        const std::size_t slash = key.find('\\');
        if (slash != std::string::npos && slash + 1 < key.size()) {
            account = key.substr(slash + 1);
        }
        *filter = "(sAMAccountName=" + EscapeLDAPFilterValue(account) + ")";
        return true;
    }
    case kDSLookup_SIDByID:
    case kDSLookup_NameByID: {
        if (key.size() != 4) {
            return false;
        }
        // The key holds the ID in host order, and the loop lays it out lowest byte first whatever
        // the host: 0x12345678 gives (objectGUID=\78\56\34\12*). The wildcard makes this a match
        // on the first four bytes alone, so more than one entry can fit.
        DWORD id = 0;
        std::memcpy(&id, key.data(), 4);
        std::string bytes(4, '\0');
        for (int i = 0; i < 4; ++i) {
            bytes[static_cast<std::size_t>(i)] = static_cast<char>(id >> (8 * i));
        }
        *attribute = kind == kDSLookup_SIDByID ? "objectSID" : "sAMAccountName";
        *filter = GuidFilter(bytes, 4) + "*)";
        return true;
    }
    case kDSLookup_AccountByDisplayName:
        *attribute = "sAMAccountName";
        *filter = "(displayName=" + EscapeLDAPFilterValue(key) + ")";
        return true;
    default: return false;
    }
}
