// The per-address connection counts and the descriptor reserve.
#include "Service/afp/afp_connection_limits.h"

#include "Common/log_entry_points.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/base/server_settings.h"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Decides whether a new connection may stay, by the descriptors left and by how many connections
// its address already has open. AdmitConnection raises the address's count and ConnectionClosed
// lowers it, so each admitted connection needs exactly one close, and a refused one none. The
// counts sit in one map behind one lock, while the two refusal log times are atomics of their own.
constexpr UINT64 kRefusalLogInterval100ns = 60 * k100nsPerSecond;

struct AddressCounts {
    std::mutex mLock;
    std::unordered_map<std::string, std::size_t> mOpen;  // guarded by mLock
};

AddressCounts& Counts() {
    // Allocated and never deleted, so the counts stay usable by threads still running while static
    // objects are destroyed at exit.
    static AddressCounts* sCounts = new AddressCounts();
    return *sCounts;
}

// The address's bytes (IPv4 or IPv6, the port left out); "" for another family.
std::string AddressKey(const SOCKADDR_STORAGE& peer) {
    if (peer.ss_family == kAddressFamilyIPv4) {
        const BYTE* bytes = AsIPv4(&peer)->sin_addr;
        return std::string(reinterpret_cast<const char*>(bytes), 4);
    }
    if (peer.ss_family == kAddressFamilyIPv6) {
        const BYTE* bytes = AsIPv6(&peer)->sin6_addr;
        return std::string(reinterpret_cast<const char*>(bytes), 16);
    }
    return std::string();
}

// Logs a refusal unless one of its kind was logged within the interval.
void LogRefusal(std::atomic<UINT64>& lastLogged, const char* format, const SOCKADDR_STORAGE& peer, DWORD value) {
    const UINT64 now = NowFileTime();
    UINT64 last = lastLogged.load();
    // Zero means nothing was logged yet. The subtraction is unsigned, so a clock set back gives a
    // huge difference and the refusal is logged.
    if (last != 0 && now - last < kRefusalLogInterval100ns) {
        return;
    }
    // When several threads get here with the same old time, only the one whose exchange succeeds
    // writes the line.
    if (!lastLogged.compare_exchange_strong(last, now)) {
        return;
    }
    const std::string text = MakeAddressStringA(peer);
    QVLOG(AfpSession, Warn, format, text.c_str(), static_cast<unsigned long>(value));
}

std::atomic<UINT64> sLastAddressRefusal{0};
std::atomic<UINT64> sLastDescriptorRefusal{0};

}  // namespace

ConnectionAdmission AdmitConnection(SOCKET s, const SOCKADDR_STORAGE& peer) {
    // Checked before the count is touched, so this refusal leaves nothing to undo.
    if (DescriptorsLeftAbove(s) < kDescriptorReserve) {
        LogRefusal(sLastDescriptorRefusal,
                   "refusing the connection from %s: the server keeps its last %lu descriptors for itself "
                   "(later refusals of the next minute are not logged)\n",
                   peer, kDescriptorReserve);
        return eAdmission_NoDescriptors;
    }
    const std::string key = AddressKey(peer);
    const DWORD maximum = GetMaxConnectionsPerAddress();
    AddressCounts& counts = Counts();
    // Held from the check to the increment; otherwise two threads could both take an address's
    // last place.
    std::lock_guard<std::mutex> lock(counts.mLock);
    std::size_t& open = counts.mOpen[key];
    // A maximum of 0 means no limit. With 3, a connection that finds 2 open is admitted and makes
    // it 3, and the next is refused.
    if (maximum != 0 && open >= maximum) {
        if (open == 0) {
            counts.mOpen.erase(key);
        }
        LogRefusal(sLastAddressRefusal,
                   "refusing the connection from %s: the address has %lu connections open already "
                   "(later refusals of the next minute are not logged)\n",
                   peer, maximum);
        return eAdmission_AddressFull;
    }
    ++open;
    return eAdmission_Admitted;
}

void ConnectionClosed(const SOCKADDR_STORAGE& peer) {
    AddressCounts& counts = Counts();
    std::lock_guard<std::mutex> lock(counts.mLock);
    const auto found = counts.mOpen.find(AddressKey(peer));
    if (found == counts.mOpen.end()) {
        return;
    }
    if (--found->second == 0) {
        // Dropping the entry at zero keeps the map from growing with every address that ever
        // connected.
        counts.mOpen.erase(found);
    }
}

std::size_t CountConnectionsFrom(const SOCKADDR_STORAGE& peer) {
    AddressCounts& counts = Counts();
    std::lock_guard<std::mutex> lock(counts.mLock);
    // Uses find, not the index operator, so that asking about an unknown address adds no entry.
    const auto found = counts.mOpen.find(AddressKey(peer));
    return found != counts.mOpen.end() ? found->second : 0;
}
