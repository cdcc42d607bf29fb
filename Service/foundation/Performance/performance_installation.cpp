// Registration of the counter texts: the reader library's entries in the
// product's Performance key, the generated .ini and .h text files loaded
// into the Perflib tables, or on older systems the tables written directly.
#include "Common/ServiceQVNService.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/Performance/performance.h"
#include "Service/foundation/Performance/performance_host.h"
#include "Service/foundation/Performance/performance_registry.h"
#include "Service/foundation/Performance/performance_text_loader.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/paths.h"

#include <atomic>
#include <cstdio>

namespace {

// This system takes the route of major version 6 and later: text files
// and the loader.
constexpr DWORD kOSMajorVersion = 6;
std::atomic<DWORD> sOSMajorVersionForTesting{0};

constexpr const char* kTextFileBaseName = "QVNTPerfCounters";
constexpr std::size_t kMaxPath = 260;

std::string Symbol(const PerformanceDefinitionEntry& entry) {
    return std::string(entry.mKind == ePerfEntryKind_Object ? "QVNT_PERF_OBJ_" : "QVNT_PERF_CTR_") +
           std::to_string(entry.mId);
}

// Writes all of `text`; false on a short or failed write (errno kept).
bool WriteAll(std::FILE* file, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), file) == text.size();
}

}  // namespace

bool PerformanceSharedData::IsOSMajorVersionAtLeast(DWORD major) {
    const DWORD forced = sOSMajorVersionForTesting.load();
    return (forced != 0 ? forced : kOSMajorVersion) >= major;
}

void PerformanceSharedData::SetOSMajorVersionForTesting(DWORD major) { sOSMajorVersionForTesting.store(major); }

std::string PerformanceSharedData::GetLibraryFolder() { return QvntStateDir() + "performance/"; }

void PerformanceSharedData::RegisterPerformanceLibrary() {
    QVLOG(Performance, Info, "Registering the performance counters.\n");
    UninstallCounterTexts();
    const std::string libraryPath =
        GetLibraryFolder() + (sizeof(void*) == 8 ? "QVNPerformance64.dll" : "QVNPerformance.dll");
    InstallCounterTexts(libraryPath);
    const WString version = Utf8ToUtf16(kPerformanceSectionVersion);
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->SetPerformanceVersion(version);
    } else {
        SetPerformanceRegistryREG_SZ(Installed<PerformanceHostHooks>::Get().GetServiceName(), u"Version", version);
    }
    // Readers of this host learn the new texts from the section's
    // descriptor, which the next Open writes: there is nothing to resync.
}

void PerformanceSharedData::UninstallCounterTexts() {
    HKEY perflib = OpenPerformanceRegistryKey(kPerflibKeyPath, true);
    DWORD tableLastCounter = 0;
    DWORD tableLastHelp = 1;
    ReadPerformanceDword(perflib, "Last Counter", &tableLastCounter);
    ReadPerformanceDword(perflib, "Last Help", &tableLastHelp);

    const std::string performancePath = ProductPerformanceKeyPath(Utf16ToUtf8(mProductName));
    HKEY performance = OpenPerformanceRegistryKey(performancePath, true);
    ReadPerformanceDword(performance, "First Counter", &mFirstCounter);
    ReadPerformanceDword(performance, "First Help", &mFirstHelp);
    ReadPerformanceDword(performance, "Last Counter", &mLastCounter);
    ReadPerformanceDword(performance, "Last Help", &mLastHelp);
    std::string iniFile;
    const bool hasIniFile = ReadPerformanceString(performance, "PerfIniFile", &iniFile);
    if (iniFile.size() >= kMaxPath) {
        iniFile.resize(kMaxPath - 1);
    }

    bool unloadFailed = false;
    if (IsOSMajorVersionAtLeast(6) && hasIniFile) {
        unloadFailed = UnloadCounterTexts(performance) != ERROR_SUCCESS;
    } else {
        RemoveCounterTexts(perflib, ePerfTextKind_Counter, mFirstCounter, mLastCounter);
        RemoveCounterTexts(perflib, ePerfTextKind_Help, mFirstHelp, mLastHelp);
        // Lower the tables' ends only when ours were the last texts added
        // (and never for a product that had no texts).
        if (mLastCounter != 0 && tableLastCounter == mLastCounter && tableLastCounter >= 2 * mEntryCount &&
            tableLastHelp >= 2 * mEntryCount) {
            WritePerformanceDword(perflib, "Last Counter", tableLastCounter - 2 * mEntryCount);
            WritePerformanceDword(perflib, "Last Help", tableLastHelp - 2 * mEntryCount);
        }
    }
    ClosePerformanceRegistryKey(performance);
    ClosePerformanceRegistryKey(perflib);
    if (!unloadFailed) {
        DeletePerformanceRegistryKey(performancePath);
    }
}

void PerformanceSharedData::InstallCounterTexts(const std::string& libraryPath) {
    HKEY perflib = OpenPerformanceRegistryKey(kPerflibKeyPath, true);
    DWORD tableLastCounter = 0;
    DWORD tableLastHelp = 1;
    ReadPerformanceDword(perflib, "Last Counter", &tableLastCounter);
    ReadPerformanceDword(perflib, "Last Help", &tableLastHelp);
    HKEY performance = OpenPerformanceRegistryKey(ProductPerformanceKeyPath(Utf16ToUtf8(mProductName)), true);
    mFirstCounter = tableLastCounter + 2;
    mFirstHelp = tableLastHelp + 2;
    WritePerformanceString(performance, "Library", libraryPath);
    WritePerformanceString(performance, "Open", "PrfData_Open");
    WritePerformanceString(performance, "Close", "PrfData_Close");
    WritePerformanceString(performance, "Collect", "PrfData_Collect");
    if (IsOSMajorVersionAtLeast(6)) {
        // The loader assigns the indexes and records them in the key.
        WriteCounterTextFiles(libraryPath, performance);
    } else {
        mLastCounter = mFirstCounter;
        mLastHelp = mFirstHelp;
        AppendCounterTexts(perflib, ePerfTextKind_Counter, &mLastCounter);
        AppendCounterTexts(perflib, ePerfTextKind_Help, &mLastHelp);
        WritePerformanceDword(perflib, "Last Counter", mLastCounter);
        WritePerformanceDword(perflib, "Last Help", mLastHelp);
        WritePerformanceDword(performance, "First Counter", mFirstCounter);
        WritePerformanceDword(performance, "First Help", mFirstHelp);
        WritePerformanceDword(performance, "Last Counter", mLastCounter);
        WritePerformanceDword(performance, "Last Help", mLastHelp);
    }
    ClosePerformanceRegistryKey(performance);
    ClosePerformanceRegistryKey(perflib);
}

void PerformanceSharedData::WriteCounterTextFiles(const std::string& libraryPath, HKEY performanceKey) {
    const std::string folder = libraryPath.substr(0, libraryPath.rfind('/') + 1);
    const std::string iniPath = folder + kTextFileBaseName + ".ini";
    const std::string headerPath = folder + kTextFileBaseName + ".h";

    CreateFolderTree(folder, 0755);
    std::FILE* ini = std::fopen(iniPath.c_str(), "wb");
    std::FILE* header = ini != nullptr ? std::fopen(headerPath.c_str(), "wb") : nullptr;
    if (ini == nullptr || header == nullptr) {
        const DWORD error = SetLastErrorFromErrno(errno);
        if (ini != nullptr) {
            std::fclose(ini);
        }
        WritePerformanceDword(performanceKey, "Creating Config File Error", error);
        QVLOG(Performance, Error, "The counter text files cannot be created in %s (error %u).\n", folder.c_str(),
              error);
        return;
    }

    const std::string product = Utf16ToUtf8(mProductName);
    std::string iniHead =
        "// Performance objects & counters configuration file.\n"
        "// This file is a generated file, do not edit.\n"
        "//\n"
        "[info]\n"
        "drivername=" + product + "\n"
        "symbolfile=" + headerPath + "\n"
        "trusted=\n"
        "\n"
        "[objects]\n";
    for (const PerformanceDefinitionEntry& entry : mTable) {
        if (entry.mKind == ePerfEntryKind_Object) {
            iniHead += Symbol(entry) + "_009_NAME=\n";
        }
    }
    iniHead += "\n[languages]\n009=English\n\n[text]\n";
    bool ok = WriteAll(header,
                       "// Performance objects & counters defintion file.\n"
                       "// This file is a generated file, do not edit.\n"
                       "//\n") &&
              WriteAll(ini, iniHead);
    DWORD offset = 0;
    for (std::size_t e = 0; ok && e < mTable.size(); ++e, offset += 2) {
        const PerformanceDefinitionEntry& entry = mTable[e];
        const std::string symbol = Symbol(entry);
        ok = WriteAll(header, "#define " + symbol + "\t" + std::to_string(offset) + "\n") &&
             WriteAll(ini, symbol + "_009_NAME=" + Utf16ToUtf8(entry.mName) + "\n" + symbol + "_009_HELP=" +
                               Utf16ToUtf8(entry.mHelp) + "\n");
    }
    DWORD error = ok ? ERROR_SUCCESS : SetLastErrorFromErrno(errno != 0 ? errno : EIO);
    if (std::fclose(header) != 0 && error == ERROR_SUCCESS) {
        error = SetLastErrorFromErrno(errno);
    }
    if (std::fclose(ini) != 0 && error == ERROR_SUCCESS) {
        error = SetLastErrorFromErrno(errno);
    }
    if (error != ERROR_SUCCESS) {
        WritePerformanceDword(performanceKey, "Creating Config File Error", error);
        QVLOG(Performance, Error, "The counter text files in %s cannot be written (error %u).\n", folder.c_str(),
              error);
        return;
    }

    // The loader is given the bare file name; it cannot take a path that
    // does not fit the system's path limit.
    if (iniPath.size() + 6 < kMaxPath) {
        const std::string commandLine = std::string("xx ") + kTextFileBaseName + ".ini";
        const DWORD result = LoadPerfCounterTextStrings(commandLine, folder);
        if (result != ERROR_SUCCESS) {
            WritePerformanceDword(performanceKey, "Loading Error", result);
            WritePerformanceString(performanceKey, "Loading Config File", commandLine);
            QVLOG(Performance, Error, "Loading the counter texts failed (error %u).\n", result);
        }
    }
}

void PerformanceSharedData::AppendCounterTexts(HKEY perflibKey, PerfTextKind kind, DWORD* index) {
    std::vector<std::pair<DWORD, WString>> texts;
    DWORD next = *index;
    for (std::size_t e = 0; e < mTable.size(); ++e) {
        const PerformanceDefinitionEntry& entry = mTable[e];
        *index = next;
        texts.emplace_back(next, kind == ePerfTextKind_Help ? entry.mHelp : entry.mName);
        next += 2;
    }
    AppendPerflibTexts(perflibKey, kind == ePerfTextKind_Help, texts);
}

void PerformanceSharedData::RemoveCounterTexts(HKEY perflibKey, PerfTextKind kind, DWORD first, DWORD last) {
    RemovePerflibTexts(perflibKey, kind == ePerfTextKind_Help, first, last);
}

DWORD PerformanceSharedData::UnloadCounterTexts(HKEY performanceKey) {
    const std::string commandLine = "xx " + Utf16ToUtf8(mProductName);
    const DWORD result = UnloadPerfCounterTextStrings(commandLine);
    if (result != ERROR_SUCCESS) {
        WritePerformanceDword(performanceKey, "Unloading Error", result);
        WritePerformanceString(performanceKey, "Driver Name", commandLine);
        QVLOG(Performance, Error, "Unloading the counter texts failed (error %u).\n", result);
    }
    return result;
}
