// The NT file layer against the raw system calls it sits on:
//   enumeration: a folder of 10,000 files with full information through
//     NtQueryDirectoryFile, against a getdents64 + statx loop;
//   creation: 10,000 new files in one folder through NtCreateFile (with its
//     case-insensitive collision check), against openat(O_CREAT|O_EXCL).
// Targets: enumeration within 2x of raw, creation within 3x.
//
// Usage: qvnt_nt_file_bench [folder on the file system to measure]
// (default: a fresh folder under $TMPDIR or /tmp, removed at the end).
#include "platform/linux/sys_calls.h"
#include "platform/nt_file.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Times two ways of doing the same file work and prints the ratio of their medians. main opens and
// registers a base folder, then has RawCreate and LayerCreate each fill a new subfolder per round.
// The first layer subfolder and its open handle survive that phase, and RawEnumerate and
// LayerEnumerate then list it in turn. Each of these four functions returns elapsed seconds, and a
// failed open or create ends the process instead of giving a figure.
constexpr int kFiles = 10000;
constexpr int kCreationRounds = 5;
constexpr int kEnumerationRounds = 7;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both creators use these names, so they make identical entries: 42 gives "Document 00042.txt".
// That is 18 characters, well inside the buffer, and the zero padding keeps the length the same
// for every index below kFiles.
std::string FileName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "Document %05d.txt", i);
    return name;
}

HANDLE OpenFolder(const std::string& path) {
    const std::u16string wide(path.begin(), path.end());
    UNICODE_STRING name;
    name.Buffer = const_cast<char16_t*>(wide.data());
    // The lengths count bytes, not characters, hence the doubling. The buffer is borrowed from
    // wide, which must outlive the NtCreateFile call.
    name.Length = name.MaximumLength = static_cast<USHORT>(wide.size() * 2);
    OBJECT_ATTRIBUTES attributes;
    attributes.ObjectName = &name;
    IO_STATUS_BLOCK io;
    HANDLE handle = nullptr;
    const NTSTATUS status = NtCreateFile(&handle, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &io, nullptr, 0, 7,
                                         FILE_OPEN, FILE_DIRECTORY_FILE, nullptr, 0);
    if (status != STATUS_SUCCESS) {
        std::fprintf(stderr, "cannot open %s: 0x%08X\n", path.c_str(), static_cast<unsigned>(status));
        std::exit(1);
    }
    return handle;
}

double RawCreate(const std::string& folder) {
    const int dir = Sys().OpenAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY, 0);
    const auto start = Clock::now();
    for (int i = 0; i < kFiles; ++i) {
        // O_EXCL makes an existing name an error, as FILE_CREATE does on the layer side, so the
        // folder must not already hold these names.
        const int fd = Sys().OpenAt(dir, FileName(i).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) {
            std::perror("openat");
            std::exit(1);
        }
        Sys().Close(fd);
    }
    const double elapsed = Seconds(start);
    Sys().Close(dir);
    return elapsed;
}

double LayerCreate(HANDLE folder) {
    // The names are built and widened before the clock starts, which keeps that work out of the
    // layer's time. Copying byte by byte is enough because FileName yields only ASCII.
    std::vector<std::u16string> names;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = FileName(i);
        names.emplace_back(name.begin(), name.end());
    }
    const auto start = Clock::now();
    for (const auto& wide : names) {
        UNICODE_STRING name;
        name.Buffer = const_cast<char16_t*>(wide.data());
        name.Length = name.MaximumLength = static_cast<USHORT>(wide.size() * 2);
        OBJECT_ATTRIBUTES attributes;
        // The name is resolved relative to the open folder, the counterpart of passing dir to
        // openat.
        attributes.RootDirectory = folder;
        attributes.ObjectName = &name;
        attributes.Attributes = OBJ_CASE_INSENSITIVE;
        IO_STATUS_BLOCK io;
        HANDLE file;
        const NTSTATUS status = NtCreateFile(&file, GENERIC_WRITE | SYNCHRONIZE, &attributes, &io, nullptr, 0, 7,
                                             FILE_CREATE, FILE_NON_DIRECTORY_FILE, nullptr, 0);
        if (status != STATUS_SUCCESS) {
            std::fprintf(stderr, "create failed: 0x%08X\n", static_cast<unsigned>(status));
            std::exit(1);
        }
        // Closing is part of the timed loop here as it is in RawCreate.
        NtClose(file);
    }
    return Seconds(start);
}

double RawEnumerate(const std::string& folder, int* count) {
    const auto start = Clock::now();
    const int dir = Sys().OpenAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY, 0);
    std::vector<char> buffer(32768);
    *count = 0;
    long length;
    // The result is the number of bytes filled in; 0 means the end and a negative value an error.
    // Both end the loop, so a failed listing shows up as a short count in main.
    while ((length = Sys().GetDents64(dir, buffer.data(), buffer.size())) > 0) {
        for (long offset = 0; offset < length;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + offset);
            // Advance before the test below, so that its continue also moves on to the next
            // record.
            offset += entry->d_reclen;
            // Skip only the exact names "." and "..", since main expects the count to equal
            // kFiles.
            if (entry->d_name[0] == '.' && (entry->d_name[1] == 0 || (entry->d_name[1] == '.' && entry->d_name[2] == 0))) {
                continue;
            }
            struct statx st;
            Sys().Statx(dir, entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st);
            ++*count;
        }
    }
    Sys().Close(dir);
    return Seconds(start);
}

double LayerEnumerate(HANDLE folder, int* count) {
    const auto start = Clock::now();
    // The records are read in place and hold 64-bit fields, hence the alignment. Being static, the
    // buffer is shared by all calls, so two threads must not run this at once.
    alignas(8) static char buffer[65536];
    *count = 0;
    // The same handle is listed again in every round, so the first query must rewind the scan;
    // later queries carry on from where the last one stopped.
    bool restart = true;
    for (;;) {
        IO_STATUS_BLOCK io;
        const NTSTATUS status = NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                                                     FileBothDirectoryInformation, 0, nullptr, restart ? 1 : 0);
        restart = false;
        // The normal end of the listing and a real error both leave here; main's count check tells
        // them apart.
        if (status != STATUS_SUCCESS) {
            break;
        }
        for (ULONG offset = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_BOTH_DIR_INFORMATION*>(buffer + offset);
            // Nothing is filtered here, so the count matches kFiles only if the layer does not
            // return "." and "..".
            ++*count;
            // Offsets are relative to the current entry, and 0 marks the last one in this buffer,
            // not the end of the folder.
            if (entry->NextEntryOffset == 0) {
                break;
            }
            offset += entry->NextEntryOffset;
        }
    }
    return Seconds(start);
}

// Takes a copy, so the caller's order is kept. Five values give index 2 and seven give index 3,
// the true middle; an even count would give the upper of the two middle values. The list must not
// be empty.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string base;
    bool removeBase = false;
    if (argc > 1) {
        base = argv[1];
    } else {
        const char* tmp = std::getenv("TMPDIR");
        base = std::string(tmp != nullptr ? tmp : "/tmp") + "/qvnt-nt-bench-" +
               std::to_string(Clock::now().time_since_epoch().count());
        removeBase = true;
    }
    // The comma expression creates the folder first and then yields its path to open.
    HANDLE volume = OpenFolder(base.empty() ? "/" : (std::filesystem::create_directories(base), base));
    std::string reason;
    if (RegisterVolumeRoot(volume, &reason) != STATUS_SUCCESS) {
        std::fprintf(stderr, "%s\n", reason.c_str());
        return 1;
    }

    // Creation, in fresh folders, raw and layer rounds taking turns so that
    // both meet the same load on the machine; the medians are compared.
    std::vector<double> rawCreates, layerCreates;
    HANDLE layerFolder = nullptr;
    for (int round = 0; round < kCreationRounds; ++round) {
        const std::string raw = base + "/raw" + std::to_string(round);
        const std::string layer = base + "/layer" + std::to_string(round);
        std::filesystem::create_directories(raw);
        std::filesystem::create_directories(layer);
        rawCreates.push_back(RawCreate(raw));
        HANDLE folder = OpenFolder(layer);
        layerCreates.push_back(LayerCreate(folder));
        // The first round's folder stays on disk with its handle open for the enumeration phase.
        if (round == 0) {
            layerFolder = folder;  // listed below
        } else {
            NtClose(folder);
            std::filesystem::remove_all(layer);
        }
        std::filesystem::remove_all(raw);
    }
    const double rawCreate = Median(rawCreates), layerCreate = Median(layerCreates);
    std::printf("create %d files:    raw %8.2f us/file   layer %8.2f us/file   ratio %.2f (target <= 3)\n", kFiles,
                rawCreate * 1e6 / kFiles, layerCreate * 1e6 / kFiles, layerCreate / rawCreate);

    // Enumerate the same folder both ways; the first layer pass reads every
    // file's DOS information, later passes find it cached.
    std::vector<double> raw, layer;
    double firstLayer = 0;
    int rawCount = 0, layerCount = 0;
    for (int round = 0; round < kEnumerationRounds; ++round) {
        // This is the folder LayerCreate filled in round 0, the one layerFolder refers to.
        raw.push_back(RawEnumerate(base + "/layer0", &rawCount));
        layer.push_back(LayerEnumerate(layerFolder, &layerCount));
        if (round == 0) {
            firstLayer = layer.back();
        }
    }
    // Each pass resets its count, so this checks the last round's listings.
    if (rawCount != kFiles || layerCount != kFiles) {
        std::fprintf(stderr, "counted %d raw and %d through the layer\n", rawCount, layerCount);
        return 1;
    }
    const double rawMedian = Median(raw), layerMedian = Median(layer);
    std::printf("enumerate %d files: raw %8.2f us/file   layer %8.2f us/file   ratio %.2f (target <= 2)\n", kFiles,
                rawMedian * 1e6 / kFiles, layerMedian * 1e6 / kFiles, layerMedian / rawMedian);
    std::printf("  first layer pass (no cached DOS information): %.2f us/file, ratio %.2f\n", firstLayer * 1e6 / kFiles,
                firstLayer / rawMedian);

    // Handles are released from the inside out: the listed folder, then the registration, then the
    // volume handle it was made with, and only then are the files deleted.
    NtClose(layerFolder);
    UnregisterVolumeRoot(volume);
    NtClose(volume);
    if (removeBase) {
        std::filesystem::remove_all(base);
    }
    return 0;
}
