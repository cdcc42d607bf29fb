// The real service with print queues defined in its registry (imported
// with qvntreg as an administrator would), and spooled jobs planted in a
// queue's spool folder with their job data, as the LPR server leaves
// them.
#pragma once

#include "Service/host/tests/ServiceProcessFixture.h"
#include "Service/print/job_data.h"
#include "Service/print/tempfile.h"
#include "platform/async_file.h"
#include "platform/files.h"
#include "tests/support/Wait.h"

#include <cstdio>
#include <string>
#include <vector>

// Drives the service as a separate process, with its configuration written as .reg text and
// imported by the registry tool. A test defines queues with QueueValue and DefineQueues, may plant
// spooled jobs on disk, and then starts the service. Results are observed from outside, through
// the files in the spool folders and the service's log. SetUp gives the service a spool folder
// under the test's root, and the paths built later depend on it.
inline const std::string kRegTool = QVNT_REG_TOOL;
inline const std::string kParametersPath = "HKEY_LOCAL_MACHINE\\" + kServiceKey + "\\Parameters4";
inline const std::string kLpdBackend = "/usr/lib/cups/backend/lpd";

class PrintQueueServiceFixture : public ServiceProcessFixture {
protected:
    // Installation precedes the import, which adds values below the service's key. The spool
    // folder is created before its path is written to the registry.
    void SetUp() override {
        ServiceProcessFixture::SetUp();
        InstallWithStepLog();
        mSpoolRoot = *mRoot / "spool";
        ASSERT_EQ(CreateFolderTree(mSpoolRoot), ERROR_SUCCESS);
        // The path is escaped because it stands inside a quoted .reg string.
        Import("[" + kParametersPath +
               "\\DebugLogging]\n\"VessikQueue\"=\"DEBUG\"\n\"VessikJob\"=\"DEBUG\"\n"
               "\"WinSpool\"=\"DEBUG\"\n\n[" +
               kParametersPath + "\\PrintRefreshable]\n\"TemporaryFilesPath\"=\"" + Escaped(mSpoolRoot) + "\"\n");
    }

    // Imports .reg text the way an administrator would.
    void Import(const std::string& text) {
        // Each import overwrites the same file, so only the latest text remains on disk. A failed
        // assertion returns from Import alone, and the calling method carries on.
        const std::string file = *mRoot / "queues.reg";
        WriteFileText(file, "Windows Registry Editor Version 5.00\n\n" + text);
        std::string output;
        ASSERT_EQ(RunProgram({kRegTool, "import", file}, &output), 0) << output;
    }

    // Puts a backslash before each backslash and quote, as quoted .reg strings need: a\b becomes
    // a\\b.
    static std::string Escaped(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '\\' || c == '"') {
                out.push_back('\\');
            }
            out.push_back(c);
        }
        return out;
    }

    // A queue value: its strings as REG_MULTI_SZ (hex(7), UTF-16LE).
    static std::string QueueValue(const std::string& name, const std::vector<std::string>& strings) {
        // The list {"A"} becomes 41,00,00,00,00,00: the letter, the terminator of its string and
        // the terminator of the list. An empty list is just 00,00. An empty string among others
        // would look like the end of the list to a reader of REG_MULTI_SZ.
        std::string hex;
        auto unit = [&hex](unsigned v) {
            char b[16];
            // Low byte first, with a comma before each unit but the first.
            std::snprintf(b, sizeof b, "%s%02x,%02x", hex.empty() ? "" : ",", v & 0xFFu, (v >> 8) & 0xFFu);
            hex += b;
        };
        for (const std::string& s : strings) {
            for (char16_t c : Utf8ToUtf16(s)) {
                unit(c);
            }
            unit(0);
        }
        unit(0);
        return "\"" + Escaped(name) + "\"=hex(7):" + hex + "\n";
    }

    // Takes one or more QueueValue results joined together; each already ends in a newline.
    void DefineQueues(const std::string& values) { Import("[" + kParametersPath + "\\PrintQueues]\n" + values); }

    // The folder name comes from the print code's own mapping of queue names, so a test need not
    // know how a name is turned into a folder.
    std::string QueueSpoolFolder(const std::string& queue) const {
        return mSpoolRoot + "/" + GetPrintQueueSpoolFolderName(Utf8ToUtf16(queue));
    }

    // A spooled job left in the queue's folder with its job data.
    std::string PlantSpooledJob(const std::string& queue, const std::string& name, const std::string& data,
                                const std::string& controlFile, const std::string& dataFileName = "dfA001client") {
        const std::string folder = QueueSpoolFolder(queue);
        EXPECT_EQ(CreateFolderTree(folder), ERROR_SUCCESS);
        const std::string path = folder + "/" + name;
        DWORD error = 0;
        auto file = AsyncFile::Open(path, kFileAccessRead | kFileAccessWrite, eFileDisposition_CreateNew, &error);
        // EXPECT rather than ASSERT, because an ASSERT can only return from a function without a
        // result. The explicit return below avoids using a null file.
        EXPECT_TRUE(file != nullptr) << error;
        if (!file) {
            return path;
        }
        DWORD written = 0;
        EXPECT_EQ(file->WriteAtFilePointer(data.data(), static_cast<DWORD>(data.size()), &written), ERROR_SUCCESS);
        // The spool file takes over the open handle, so the contents have to be written before
        // this; file is null afterwards. Save then stores the job data through the spool file.
        SpoolFile spool(std::move(file), path);
        JobData jobData;
        jobData.mControlFile = controlFile;
        jobData.mDataFileName = dataFileName;
        EXPECT_TRUE(ParseSocketAddress("192.0.2.7", 721, &jobData.mClientAddress));
        EXPECT_TRUE(jobData.Save(spool));
        return path;
    }

    // Starts the service and waits until it runs.
    void StartService() {
        // The assertions return only from this method, so a test that cannot go on without the
        // service should check for a fatal failure after calling it.
        Start();
        ASSERT_GT(mProgram.mPid, 0);
        ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    }
    void StopService() {
        // Asks for an orderly end with SIGTERM and expects exit status 0. The pid is then cleared
        // because it no longer names a running process.
        ASSERT_EQ(kill(mProgram.mPid, SIGTERM), 0);
        EXPECT_EQ(WaitForExit(), 0);
        mProgram.mPid = 0;
    }

    // Files in a folder, sorted.
    static std::vector<std::string> FilesIn(const std::string& folder) {
        std::vector<std::string> names;
        ListFolderFiles(folder, &names);
        // Sorted because a folder listing has no dependable order, which lets tests compare whole
        // lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    bool WaitForFiles(const std::string& folder, std::size_t count) {
        // At least count files are enough, so extra files do not fail the wait.
        return WaitUntil([&] { return FilesIn(folder).size() >= count; }, WaitSources{{folder}, {mProgram.mPid}});
    }

    // The listener takes the service's own addresses (not loopback): the
    // first IPv4 one it listens on, once it does.
    bool WaitForLPRHost(std::string* host) {
        // The address is read from the service's log: the text between this marker and the next
        // colon. An IPv6 address in brackets is cut at its first inner colon but keeps its opening
        // bracket, which is how it is recognised and passed over in favour of a later line. The
        // host is written only on success.
        const std::string marker = "vessik_session::main_thread() - Listen on ";
        return WaitForMemoryState([&] {
            const std::string log = ServiceLogText();
            for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
                const std::size_t start = at + marker.size();
                const std::string address = log.substr(start, log.find(':', start) - start);
                if (address.find('[') == std::string::npos && !address.empty()) {
                    *host = address;
                    return true;
                }
            }
            return false;
        });
    }

    // Sends `file` as job 1 of `user` with CUPS' lpd backend, as cupsd would.
    static int SendWithLpdBackend(const std::string& host, WORD port, const std::string& queueInURI,
                                  const std::string& user, const std::string& title, const std::string& file,
                                  std::string* output) {
        // The queue name goes into the URI as given, so characters such as a space must already be
        // percent-encoded by the caller. With reserve=none the backend does not need a privileged
        // source port, which an ordinary user could not bind.
        const std::string uri = "lpd://" + host + ":" + std::to_string(port) + "/" + queueInURI + "?reserve=none";
        // The arguments follow the CUPS backend order: job, user, title, copies, options and file.
        // The destination is passed in the environment instead.
        return RunProgram({kLpdBackend, "1", user, title, "1", "", file}, output,
                          ProgramOptions().Environment("DEVICE_URI=" + uri).Errors(eErrorOutput_IntoOutput));
    }

    // Set in SetUp and also written to the registry as the service's temporary path, so planted
    // jobs and the service use the same root.
    std::string mSpoolRoot;
};
