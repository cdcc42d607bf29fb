// Fuzz target: the ID/index map loading streams of arbitrary bytes from a
// real volume. The first byte picks the stream: the map stream (records,
// exchange units, partial records) or the old tree-shaped stream that is
// converted once. The map is loaded, used, flushed and loaded again.
#include "Service/catalog/tables/id_index_map.h"

#include "Service/catalog/NTNativeAPI.h"
#include "platform/paths.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>

namespace {

class FuzzVolume final : public id_index_map_volume {
public:
    bool IsShuttingDown() const override { return false; }
    WString GetVolumeName() const override { return u"Fuzz"; }
    DWORD GetLogIdentity() const override { return 0xF022; }
};

struct Volume {
    HANDLE mRoot = INVALID_HANDLE_VALUE;
    FuzzVolume mVolume;
};

Volume& TheVolume() {
    static Volume* sVolume = [] {
        auto* volume = new Volume;  // lives until the process ends
        const std::string path = QvntRoot() + "vol";  // the target's temporary root
        std::filesystem::create_directories(path);
        NTNativeAPI::InitNativeAPI();
        volume->mRoot = NTOpenFileRelative(nullptr, Utf8ToUtf16(path), FILE_LIST_DIRECTORY | SYNCHRONIZE, 7, false,
                                           false, false, false, false, __FILE__, __LINE__);
        NTNativeAPI::RegisterVolumeRoot(volume->mRoot, nullptr, __FILE__, __LINE__);
        return volume;
    }();
    return *sVolume;
}

void PutStream(HANDLE root, const char16_t* name, const std::uint8_t* data, std::size_t size) {
    HANDLE stream = NTCreateFileRelative(root, name, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, 7, CREATE_ALWAYS,
                                         false, false, false, false, false, false, __FILE__, __LINE__);
    if (stream == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    if (size != 0) {
        WriteFile(stream, data, static_cast<DWORD>(size), &written);
    }
    NTCloseHandle(&stream, __FILE__, __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > (1 << 20)) {
        return 0;
    }
    Volume& volume = TheVolume();
    NTDeleteFileRelative(volume.mRoot, kIdIndexMappingStream, __FILE__, __LINE__);
    NTDeleteFileRelative(volume.mRoot, kIdIndexMappingV1Stream, __FILE__, __LINE__);
    NTDeleteFileRelative(volume.mRoot, kIdIndexOldStream, __FILE__, __LINE__);
    const bool old = (data[0] & 1) != 0;
    PutStream(volume.mRoot, old ? kIdIndexOldStream : kIdIndexMappingStream, data + 1, size - 1);
    {
        id_index_map map(volume.mRoot, &volume.mVolume);
        const LONG highest = map.GetHighestID();
        map.GetIndexForID(highest);
        // A stream may record the largest ID there is: the next one wraps to 1.
        const LONG next = highest >= 0 && highest < std::numeric_limits<LONG>::max() ? highest + 1 : 1;
        map.insert(next, 0xF0F0F0F0F0F0F0F0ULL);
        map.SwapIDs(highest, next);
        map.FlushBufferToDisk();
    }
    id_index_map reloaded(volume.mRoot, &volume.mVolume);
    reloaded.GetCount();
    return 0;
}
