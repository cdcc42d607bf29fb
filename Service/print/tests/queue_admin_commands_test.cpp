// The print queue commands of the administration pipe over a socketpair,
// speaking the pipe's wire format: the replies byte for byte, and what
// each command leaves in the registry (read back with qvntreg as an
// administrator would), the spool folders and the event log.
#include "Service/print/tests/PrintFixture.h"

#include "Service/print/tests/AdminPipeWire.h"

#include "Service/print/print_accounting.h"
#include "Service/print/queue_admin_commands.h"
#include "Service/print/tempfile.h"
#include "Service/print/vessik_queue.h"
#include "platform/registry.h"
#include "tests/support/RunProgram.h"
#include "tests/support/ScratchCupsd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Bound passed to WaitForReload and WaitUntilIdle, in milliseconds. It is one minute, so a queue
// that hangs fails the test rather than blocking it for good.
constexpr DWORD kWaitMs = 60000;
const std::string kRegTool = QVNT_REG_TOOL;

// The server's end of a socketpair as an administration pipe.
class SocketAdminPipe final : public AdminPipe {
public:
    // The descriptor is borrowed: the class has no destructor, and Command closes both ends itself
    // after the server thread has been joined.
    explicit SocketAdminPipe(int fd) : mFd(fd) {}
    // The end of the stream is not an error here: recv returning 0 gives true with *read set to 0,
    // and only a negative result gives false. A command reading a request that was cut short
    // therefore has to notice the zero count.
    bool ReadSome(void* buffer, DWORD count, DWORD* read) override {
        const ssize_t got = recv(mFd, buffer, count, 0);
        *read = got > 0 ? static_cast<DWORD>(got) : 0;
        return got >= 0;
    }
    // send may take only part of the data, so the loop moves the pointer and the count on by what
    // was accepted. MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that
    // would end the test program. A count of 0 succeeds without sending.
    bool WriteAll(const void* data, DWORD count) override {
        const char* p = static_cast<const char*>(data);
        while (count > 0) {
            const ssize_t sent = send(mFd, p, count, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            p += sent;
            count -= static_cast<DWORD>(sent);
        }
        return true;
    }

private:
    int mFd;
};

// What the client side saw of one command: whether DoPrintQueueCommand returned true, and every
// byte that came back. An empty reply is a valid result for commands that answer nothing.
struct Exchange {
    bool mKept = false;  // the command left the connection usable
    std::string mReply;
};

// One command over a fresh socketpair: the client sends the request and
// half-closes; the server side runs the command on its own thread.
Exchange Command(DWORD command, const std::string& request, const TokenRef& administrator = GetProcessToken()) {
    // fds[0] is the client's end and fds[1] the server's. Both stay open until the join, so each
    // direction has to be ended with an explicit shutdown.
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Exchange result;
    // The command runs on its own thread because it blocks reading a request that this thread has
    // yet to send. It captures result by reference and writes only mKept, while this thread writes
    // only mReply.
    std::thread server([&] {
        SocketAdminPipe pipe(fds[1]);
        result.mKept = DoPrintQueueCommand(pipe, command, administrator);
        // Ends the reply. fds[1] is closed only after the join, so without this half-close the
        // client's recv loop below would wait for ever.
        shutdown(fds[1], SHUT_WR);
    });
    if (!request.empty()) {
        EXPECT_EQ(send(fds[0], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    // Half-closing after the request makes any read past its end return 0 instead of blocking. The
    // cases with a truncated request depend on this.
    shutdown(fds[0], SHUT_WR);
    char buffer[4096];
    for (;;) {
        // A stream socket keeps no message boundaries, so the pieces are collected until recv
        // returns 0, which happens once the server side has shut down its writing end.
        const ssize_t got = recv(fds[0], buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        result.mReply.append(buffer, static_cast<std::size_t>(got));
    }
    // Joining makes the thread's write to mKept visible here and guarantees that nothing uses the
    // descriptors when they are closed.
    server.join();
    close(fds[0]);
    close(fds[1]);
    return result;
}

// A refusal is the 32-bit value 0xFFFFFFFF followed by the text for the administrator; success,
// below, is a bare 32-bit 0.
std::string Failure(const char16_t* text) { return Wire().U32(0xFFFFFFFF).W(WString(text)); }
std::string Done() { return Wire().U32(0); }

// Command 71's request.
std::string AddRequest(const std::string& name, const std::string& output, const std::string& config,
                       bool persistent = true, const std::string& description = "", const std::string& location = "") {
    // The two bytes after the name are ServerPPDOnly and IsPublishable, so these defaults read
    // back as 0 and 1 through command 76. The persistent byte sits between the configuration and
    // the last three strings; command 72 takes the same fields without it.
    return Wire().S(name).U8(0).U8(1).S("").S(output).S(config).U8(persistent ? 1 : 0).S("").S(description).S(location);
}

// Gives each test a spool folder, an output folder and an accounting log below its own QVNT_ROOT,
// so files can be checked by path. Queues are static state of vessik_queue, which is why they are
// loaded in SetUp and stopped in TearDown.
class QueueAdminCommandsTest : public PrintFixture {
protected:
    // The order matters: the base fixture comes first, the registry values are stored before the
    // load calls that follow them, and the queues are loaded last, when the spool path is already
    // in place.
    void SetUp() override {
        PrintFixture::SetUp();
        SetDebugThreshold(eDebugCategory_VessikQueue, eDebugLevel_Debug);
        mRootPath = getenv("QVNT_ROOT");
        mSpool = mRootPath + "/spool";
        mPrinted = mRootPath + "/Printed";
        ASSERT_EQ(CreateFolderTree(mPrinted), ERROR_SUCCESS);
        PutText(kPrintKey, "TemporaryFilesPath", REG_SZ, mSpool);
        mAccounting = mRootPath + "/accounting.log";
        PutText(kPrintKey, "PrintAccountingLogFilePath", REG_SZ, mAccounting);
        PutText(kPrintKey, "PrintAccountingLogFormat", REG_SZ, "job_id/job_user/job_name/job_pagecount");
        LoadPrintSettings();
        LoadPrintLogFormat();
        ASSERT_TRUE(vessik_queue::LoadQueuesFromRegistry());
    }
    void TearDown() override {
        // The queues are stopped while the base fixture's environment still exists, since stopping
        // them comes before PrintFixture takes its parts down.
        vessik_queue::StopAllQueues();
        PrintFixture::TearDown();
    }

    static void LoadPrintSettings() { Installed<PrintServices>::Get().LoadPrintServerSettings(true); }

    // The print queues key as qvntreg exports it.
    std::string ExportedQueues() {
        std::string output;
        // The tool's error output is merged into the same string, so a failed export shows its
        // reason in the assertion message.
        EXPECT_EQ(RunProgram({kRegTool, "export", "HKEY_LOCAL_MACHINE\\" + kServiceKey + "\\Parameters4\\PrintQueues"},
                             &output, ProgramOptions().Errors(eErrorOutput_IntoOutput)),
                  0)
            << output;
        return output;
    }

    // qvntreg's hex(7) form of a queue value's strings.
    static std::string ExportedValue(const std::string& name, const std::vector<std::string>& strings) {
        std::string hex;
        // Writes one UTF-16 unit as two hex bytes, low byte first, with a comma before all but the
        // first. Each string ends with a zero unit and the list with one more: the single string
        // "A" becomes 41,00,00,00,00,00.
        auto unit = [&hex](unsigned v) {
            char b[16];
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
        return "\"" + name + "\"=hex(7):" + hex;
    }

    // Joins qvntreg's continuation lines so that a value reads as one line.
    static std::string Unwrapped(const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Only a backslash directly before a newline is a continuation; other backslashes,
            // such as those in key paths, are copied. The newline and the spaces that indent the
            // next line go too, so "41,\", newline, "  00" reads as "41,00".
            if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
                i += 1;
                while (i + 1 < text.size() && text[i + 1] == ' ') {
                    ++i;
                }
                continue;
            }
            out.push_back(text[i]);
        }
        return out;
    }

    // Adds one string at the end of a stored queue value.
    static void AppendToQueueValue(const std::string& queue, const WString& text) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kServiceKey + "\\Parameters4\\PrintQueues").c_str(), 0,
                                KEY_ALL_ACCESS, &key),
                  ERROR_SUCCESS);
        const WString name = Utf8ToUtf16(queue);
        // The value has to fit in these 8192 bytes; a larger one makes the query fail and the
        // assertion stop the helper before anything is written.
        std::vector<BYTE> data(8192);
        DWORD size = static_cast<DWORD>(data.size());
        DWORD type = 0;
        ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size), ERROR_SUCCESS);
        // The registry counts in bytes and the string in 16-bit units, hence the division by 2
        // here and the multiplication by 2 when the value is written back.
        WString value(size / 2, u'\0');
        std::memcpy(value.data(), data.data(), size);
        value.pop_back();  // the list's final NUL
        value += text;
        // The first NUL ends the added string and the second ends the list. A stored a,NUL,NUL
        // loses its last NUL above, and adding b then gives a,NUL,b,NUL,NUL.
        value.push_back(u'\0');
        value.push_back(u'\0');
        EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(value.data()),
                                 static_cast<DWORD>(value.size() * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // The folder name comes from the same function the server offers for it, so the tests do not
    // repeat the rule that turns a queue name into a folder name. The result ends with a slash,
    // ready for a file name.
    std::string SpoolFolder(const std::string& queue) {
        return mSpool + "/" + GetPrintQueueSpoolFolderName(Utf8ToUtf16(queue)) + "/";
    }

    // Puts a file into the queue's folder without any job behind it, creating the folder first if
    // needed. It lets a test follow what rename and delete do to the folder's content.
    std::string PlantSpoolFile(const std::string& queue, const std::string& name) {
        EXPECT_EQ(CreateFolderTree(SpoolFolder(queue)), ERROR_SUCCESS);
        const std::string path = SpoolFolder(queue) + name;
        WriteFileText(path, "%!PS\n");
        return path;
    }

    std::string FolderConfig() const { return "<path>" + mPrinted + "</path>"; }

    // Builds a job as an LPR client would deliver it: a spool file with a small PostScript
    // document and control lines for host (H), user (P) and job name (J). The list command later
    // shows the host as "mac1" and the title with ".PS" added.
    std::unique_ptr<vessik_job> Job(vessik_queue* queue, const std::string& user, const std::string& title) {
        std::unique_ptr<SpoolFile> file = CreateLPRSpoolFile(kFileAccessWrite, &queue->GetName());
        EXPECT_TRUE(file != nullptr);
        const std::string data = "%!PS-Adobe-3.0\n%%Title: " + title + "\n%%Pages: 2\n%%EndComments\nshowpage\n";
        DWORD written = 0;
        EXPECT_EQ(file->File().WriteAtFilePointer(data.data(), static_cast<DWORD>(data.size()), &written),
                  ERROR_SUCCESS);
        SOCKADDR_STORAGE address{};
        ParseSocketAddress("192.0.2.7", 721, &address);
        // The job takes over the spool file, so the data must have been written before this move.
        // A test that needs the path has to ask the job for it.
        return std::make_unique<vessik_job>(std::move(file), "Hmac1\nP" + user + "\nJ" + title + "\n", "dfA001",
                                            address, "", false);
    }

    std::string mRootPath;
    std::string mSpool;
    std::string mPrinted;
    std::string mAccounting;
};

}  // namespace

// Runs a table of commands against one server state, then follows the same queue through rename
// and delete. Refused commands sit between accepted ones to show that they change nothing.
TEST_F(QueueAdminCommandsTest, AddChangeRenameAndDeleteKeepTheRegistryAndSpoolFolders) {
    const std::string folder = "Send to Specified Directory";
    // The steps build on each other, so their order is part of the test: the duplicates, the list,
    // the change and the refused renames all need the queues added earlier. Queue names match
    // without regard to case, as "temp" against "Temp" shows. In the list Temp comes before
    // Lab_Printer_2 because its empty location sorts ahead of "Floor 2".
    const struct {
        const char* mWhat;
        DWORD mCommand;
        std::string mRequest;
        std::string mReply;
    } steps[] = {
        {"add: '.' and ':' become '_'", 71, AddRequest("Lab.Printer:2", folder, FolderConfig(), true, "Lab", "Floor 2"),
         Done()},
        {"the same name again", 71, AddRequest("Lab.Printer:2", folder, FolderConfig()), Failure(kQueueNameInUseText)},
        {"in another letter case", 71, AddRequest("lab_printer_2", folder, FolderConfig()),
         Failure(kQueueNameInUseText)},
        {"a queue that lives until the service stops", 71, AddRequest("Temp", "Direct Print", "", false), Done()},
        {"the list in location, then name order", 70, "",
         Wire()
             .U32(0)
             .S("Temp")
             .U8(6)
             .U32(0)
             .S("")
             .S("")
             .U32(0)
             .S("Lab_Printer_2")
             .U8(1)
             .U32(0)
             .S("Lab")
             .S("Floor 2")
             .U32(0xFFFFFFFF)},
        {"settings", 76, Wire().S("lab_printer_2"),
         Wire().U8(0).U8(1).S("").S(folder).S(FolderConfig()).S("").S("Lab").S("Floor 2")},
        {"settings of an unknown queue", 76, Wire().S("Nope"), Wire().U16(0)},
        {"change", 72,
         Wire().S("Lab_Printer_2").U8(1).U8(0).S("").S(folder).S(FolderConfig()).S("").S("Changed").S("Floor 3"),
         Done()},
        {"change an unknown queue", 72, Wire().S("Nope").U8(1).U8(0).S("").S("").S("").S("").S("").S(""),
         Failure(kQueueDoesNotExistText)},
        {"status of an idle queue", 77, Wire().S("Lab_Printer_2"), Wire().U8(0).U16(0)},
        {"status of an unknown queue", 77, Wire().S("Nope"), Wire().U8(0).U16(0)},
        {"jobs of an unknown queue", 80, Wire().S("Nope"), Wire().U32(0x0FFFFFFF)},
        {"rename onto another queue", 78, Wire().S("Lab_Printer_2").S("temp"), Failure(kQueueNewNameExistsText)},
        {"rename an unknown queue", 78, Wire().S("Nope").S("Other"), Failure(kQueueDoesNotExistText)},
        {"rebuild the validators", 79, "", Done()},
    };
    // The folder is named after the stored name, with '_' in place of '.' and ':', so the planted
    // file lies where the queue added by the first step keeps its own.
    const std::string planted = PlantSpoolFile("Lab_Printer_2", "LPR0000000100000001.PS");
    for (const auto& step : steps) {
        SCOPED_TRACE(step.mWhat);
        // The step is recognised by its description, so renaming that text in the table would
        // silently skip the added string. By this point the first step has stored the value that
        // is extended.
        if (std::string(step.mWhat) == "change") {
            // Another part of the server keeps a string of its own in the
            // value: a change keeps it.
            AppendToQueueValue("Lab_Printer_2", u"BonjourName=Lab Printer");
        }
        const Exchange e = Command(step.mCommand, step.mRequest);
        // A refusal is an ordinary answer: even the steps that fail must leave the connection
        // usable.
        EXPECT_TRUE(e.mKept);
        EXPECT_EQ(e.mReply, step.mReply);
    }
    // Compares the whole value, so both the order of the strings and the one from elsewhere are
    // checked: the changed settings come first and BonjourName stays at the end.
    EXPECT_NE(
        Unwrapped(ExportedQueues())
            .find(ExportedValue("Lab_Printer_2", {"ServerPPDOnly=1", "IsPublishable=0", "PPDPath=", "Output=" + folder,
                                                  "Config=" + FolderConfig(), "Validator=", "Description=Changed",
                                                  "Location=Floor 3", "BonjourName=Lab Printer"})),
        std::string::npos)
        << ExportedQueues();
    EXPECT_EQ(Unwrapped(ExportedQueues()).find("\"Temp\""), std::string::npos) << "not persistent";

    // Rename applies the add rule; the value and the spool file move.
    EXPECT_EQ(Command(78, Wire().S("Lab_Printer_2").S("Lab.Two")).mReply, Done());
    const std::string exported = Unwrapped(ExportedQueues());
    EXPECT_EQ(exported.find("\"Lab_Printer_2\""), std::string::npos) << exported;
    EXPECT_NE(exported.find("\"Lab_Two\"=hex(7):"), std::string::npos) << exported;
    EXPECT_FALSE(PathExists(planted));
    // The file keeps its own name and only the folder changes, so a job's spool file can still be
    // recognised after a rename.
    EXPECT_TRUE(PathExists(SpoolFolder("Lab_Two") + "LPR0000000100000001.PS"));
    EXPECT_EQ(Command(76, Wire().S("Lab_Two")).mReply,
              std::string(Wire().U8(1).U8(0).S("").S(folder).S(FolderConfig()).S("").S("Changed").S("Floor 3")));

    // Delete removes both, and answers 0 for a queue that is not there.
    EXPECT_EQ(Command(73, Wire().S("lab_two").U8(1)).mReply, Done());
    EXPECT_EQ(Unwrapped(ExportedQueues()).find("Lab_Two"), std::string::npos);
    EXPECT_FALSE(PathExists(SpoolFolder("Lab_Two") + "LPR0000000100000001.PS"));
    EXPECT_EQ(Command(73, Wire().S("Lab_Two").U8(0)).mReply, Done());
    // Temp was never written to the registry, yet it is still served: a queue that is not
    // persistent lives in memory only, and deleting another queue does not disturb it.
    EXPECT_EQ(vessik_queue::GetQueueNames(), std::vector<WString>{u"Temp"});
}

// A name too long for a folder of its own (over 255 bytes in UTF-8) puts
// a queue's spool files in the common folder, among other queues' files:
// deleting or renaming that queue touches only its own jobs' files there.
TEST_F(QueueAdminCommandsTest, AQueueInTheCommonSpoolFolderTouchesOnlyItsOwnFiles) {
    // Ninety characters of three bytes make 270 bytes, and the letter added below makes 271, over
    // the 255 a folder name may have. In UTF-16 the name is only 91 units, so it stays below the
    // 255 unit limit for names in a request.
    std::string wide;
    for (int i = 0; i < 90; ++i) {
        wide += "\xe6\x97\xa5";  // three bytes each
    }
    // The two names differ only in their last letter, so a comparison that cut them at 255 bytes
    // would mix up the queues.
    const std::string first = wide + "A";
    const std::string second = wide + "B";
    for (const std::string& name : {first, second}) {
        ASSERT_EQ(Command(71, AddRequest(name, "Send to Specified Directory", FolderConfig(), false)).mReply, Done());
        // Suspending the queue keeps the job added later waiting, so that its spool file still
        // exists when the queue is deleted or renamed.
        ASSERT_EQ(Command(74, Wire().S(name)).mReply, "");
    }
    // This file has the form of an LPR spool file but belongs to no job of either queue. Removing
    // or moving files by name pattern alone would therefore take it along.
    const std::string stranger = mSpool + "/LPR000000AA000000BB000000CC.PS";
    WriteFileText(stranger, "%!PS\n");
    // A waiting job in each, its file in the common folder.
    const auto spoolJob = [&](const std::string& name) {
        vessik_queue* queue = vessik_queue::FindQueueByName(Utf8ToUtf16(name));
        // A gtest ASSERT cannot be used in a lambda that returns a value, so the failure is
        // recorded here and an empty path returned.
        EXPECT_NE(queue, nullptr);
        if (queue == nullptr) {
            return std::string();
        }
        EXPECT_TRUE(queue->WaitForReload(kWaitMs));
        std::unique_ptr<vessik_job> job = Job(queue, "anna", "Report");
        // The path is read before AddJob takes the job over; afterwards the pointer is empty.
        const std::string file = job->GetSpoolFile()->Path();
        queue->AddJob(std::move(job));
        // FindQueueByName hands out a reference that the caller gives back with Release once it is
        // done with the queue.
        queue->Release();
        return file;
    };
    const std::string firstFile = spoolJob(first);
    const std::string secondFile = spoolJob(second);
    for (const std::string& file : {firstFile, secondFile}) {
        // rfind with position 0 matches only at the start, so this demands that the file lies
        // directly in the spool folder and not in a subfolder.
        ASSERT_EQ(file.rfind(mSpool + "/LPR", 0), 0u) << "in the common folder: " << file;
    }

    EXPECT_EQ(Command(73, Wire().S(first).U8(0)).mReply, Done());
    EXPECT_FALSE(PathExists(firstFile));
    EXPECT_TRUE(PathExists(secondFile));
    EXPECT_TRUE(PathExists(stranger));

    EXPECT_EQ(Command(78, Wire().S(second).S("Short")).mReply, Done());
    EXPECT_FALSE(PathExists(secondFile));
    // "Short" can have a folder of its own, so the job's file moves there from the common folder.
    // The substr drops the spool path and its slash, leaving the bare file name.
    EXPECT_TRUE(PathExists(SpoolFolder("Short") + secondFile.substr(mSpool.size() + 1)));
    EXPECT_TRUE(PathExists(stranger)) << "another queue's file stays";
    vessik_queue* renamed = vessik_queue::FindQueueByName(u"Short");
    ASSERT_NE(renamed, nullptr);
    // The waiting job moved with its file: the renamed queue still holds exactly one.
    EXPECT_EQ(renamed->GetJobIDs().size(), 1u);
    renamed->Release();
}

TEST_F(QueueAdminCommandsTest, JobsSuspendResumeAndTheStatusSummary) {
    // Fixing the next ID makes the replies predictable: anna's job becomes 40, bob's 41 and carl's
    // 42.
    vessik_job::SetNextJobIDForTesting(40);
    ASSERT_EQ(Command(71, AddRequest("Office", "Send to Specified Directory", FolderConfig())).mReply, Done());
    ASSERT_EQ(Command(71, AddRequest("Direct", "Direct Print", "<host>10.0.0.9</host>")).mReply, Done());
    ASSERT_EQ(Command(71, AddRequest("Broken", "", "")).mReply, Done()) << "no output: suspended";
    vessik_queue* office = vessik_queue::FindQueueByName(u"Office");
    ASSERT_NE(office, nullptr);
    ASSERT_TRUE(office->WaitForReload(kWaitMs));

    // Suspended, the queue holds its jobs; the list shows them in order.
    EXPECT_EQ(Command(74, Wire().S("Office")).mReply, "");
    EXPECT_EQ(Command(74, Wire().S("Direct")).mReply, "") << "a Direct Print queue stays as it is";
    office->AddJob(Job(office, "anna", "Report"));
    office->AddJob(Job(office, "bob", "Slides"));
    office->AddJob(Job(office, "carl", "Memo"));
    const Exchange list = Command(80, Wire().S("Office"));
    ASSERT_TRUE(list.mKept);
    // The title is the document's own, as the job readers give it.
    const std::string firstRecord = Wire().U32(0).U32(40).S("Report.PS").S("anna").S("mac1");
    // Only the start of the record is compared: a 32-bit 0, the job ID, title, user and host. The
    // remaining fields are not fixed here, so the other titles and the state text are searched for
    // separately.
    EXPECT_EQ(list.mReply.substr(0, firstRecord.size()), firstRecord);
    // The list ends with 0x0FFFFFFF rather than with a count; for an unknown queue that marker is
    // the whole reply.
    EXPECT_EQ(list.mReply.substr(list.mReply.size() - 4), std::string(Wire().U32(0x0FFFFFFF)));
    for (const char* piece : {"Slides.PS", "Memo.PS", "Pending"}) {
        const std::string wide = Wire().S(piece);
        EXPECT_NE(list.mReply.find(wide), std::string::npos) << piece;
    }
    // The first byte is 1 for a suspended queue, and the empty string after it means that no job
    // is being printed.
    EXPECT_EQ(Command(77, Wire().S("Office")).mReply, std::string(Wire().U8(1).U16(0)));
    WString summary;
    vessik_queue::GetQueueStatusSummary(&summary);
    // Direct is the idle queue, since command 74 left it alone. Office was suspended by command 74
    // and Broken has been suspended since it was added without an output.
    EXPECT_EQ(Utf16ToUtf8(summary),
              "Print queue status: 1 queue idle. 2 queues suspended administratively.  See the "
              "'Print Queues' window for more information.");

    // Job control: move carl's to the front, delete bob's, suspend and
    // resume; 82 to 84 answer nothing, also for an unknown queue.
    EXPECT_EQ(Command(85, Wire().S("Office").U32(42).U8(1).U8(1)).mReply, "");
    // Moving 42 to the front leaves the others in their old order, so 40, 41, 42 becomes 42, 40,
    // 41.
    EXPECT_EQ(office->GetJobIDs(), (std::vector<DWORD>{42, 40, 41}));
    // Unlike the other job commands, 85 does answer for an unknown queue, with an empty string.
    EXPECT_EQ(Command(85, Wire().S("Nope").U32(42).U8(1).U8(1)).mReply, std::string(Wire().U16(0)));
    EXPECT_EQ(Command(82, Wire().S("Office").U32(41)).mReply, "");
    EXPECT_EQ(Command(83, Wire().S("Office").U32(40)).mReply, "");
    for (DWORD command : {82u, 83u, 84u, 81u}) {
        EXPECT_EQ(Command(command, Wire().S("Nope").U32(1)).mReply, "") << command;
    }
    const Exchange suspended = Command(80, Wire().S("Office"));
    EXPECT_NE(suspended.mReply.find(std::string(Wire().S("Suspended"))), std::string::npos);
    EXPECT_EQ(Command(81, Wire().S("Office").U32(42)).mReply, "") << "not the active job: nothing happens";

    // Resume: the waiting jobs print, the suspended one stays.
    EXPECT_EQ(Command(75, Wire().S("Office")).mReply, "");
    // By now 41 is deleted and 40 suspended, so only 42 can leave the list. GetJobIDs does not
    // include the job being printed, so this can become true while 42 is still on its way out.
    ASSERT_TRUE(WaitUntil([&] { return office->GetJobIDs() == std::vector<DWORD>{40}; }, WaitSources{}));
    EXPECT_EQ(Command(75, Wire().S("Broken")).mReply, "");
    vessik_queue* broken = vessik_queue::FindQueueByName(u"Broken");
    ASSERT_NE(broken, nullptr);
    EXPECT_TRUE(broken->IsSuspended()) << "no output method: nothing changes";
    broken->Release();
    office->Release();
}

TEST_F(QueueAdminCommandsTest, ThePrintLogExportEqualsTheAccountingLog) {
    vessik_job::SetNextJobIDForTesting(7);
    ASSERT_EQ(Command(71, AddRequest("Office", "Send to Specified Directory", FolderConfig())).mReply, Done());
    vessik_queue* office = vessik_queue::FindQueueByName(u"Office");
    ASSERT_NE(office, nullptr);
    ASSERT_TRUE(office->WaitForReload(kWaitMs));
    // The tab, ampersand and angle brackets here and the quotes in the next title are characters
    // that separators or markup could alter on the way through the event log. The export has to
    // return them unchanged.
    office->AddJob(Job(office, "anna", "Tab\there & <there>"));
    office->AddJob(Job(office, "bob", "\"Quoted\" caf\xc3\xa9"));
    ASSERT_TRUE(
        WaitUntil([&] { return office->GetJobIDs().empty() && office->GetCurrentJobID() == 0; }, WaitSources{}));
    // The log is read only after the queue has gone idle, so both jobs' lines are complete in it.
    ASSERT_TRUE(office->WaitUntilIdle(kWaitMs));
    office->Release();
    const std::string accounting = ReadFileText(mAccounting);
    // Two lines, the second with text beyond ASCII (the title is read in
    // the Mac code page).
    ASSERT_EQ(std::count(accounting.begin(), accounting.end(), '\n'), 2) << accounting;
    // The title's last letter is two UTF-8 bytes, c3 a9. Read as Mac Roman, c3 is the square root
    // sign, which is e2 88 9a in UTF-8, and that is what the accounting log must contain.
    ASSERT_NE(accounting.find("\"Quoted\" caf\xe2\x88\x9a"), std::string::npos) << accounting;

    const std::string kept = mRootPath + "/kept.log";
    EXPECT_EQ(Command(86, Wire().S(kept).U8(0)).mReply, Done());
    EXPECT_EQ(ReadFileText(kept), accounting);
    // Counted after the export whose last byte was 0, this shows that such an export leaves the
    // events in place. The check further down needs it, or an event log that was empty all along
    // would pass as cleared.
    const std::size_t events = ReadEvents().size();

    const std::string cleared = mRootPath + "/cleared.log";
    EXPECT_EQ(Command(86, Wire().S(cleared).U8(1)).mReply, Done());
    EXPECT_EQ(ReadFileText(cleared), accounting);
    EXPECT_GT(events, 0u);
    EXPECT_TRUE(ReadEvents().empty()) << "the event log was emptied";
    std::vector<std::string> left;
    // The export works through a backup file with QVNLOG in its name. Neither of the two exports
    // may leave one behind in the spool folder.
    ListFolderFiles(mSpool, &left);
    for (const std::string& name : left) {
        EXPECT_EQ(name.find("QVNLOG"), std::string::npos) << "the backup is removed";
    }

    // The destination is opened as the administrator: one who may not
    // write there gets the Part's text.
    auto nobody = std::make_shared<AccessToken>();
    // An ordinary unprivileged user and group. With mode 0700 on the folder, only its owner and a
    // privileged user can create a file in it, so the export succeeds only if it is wrongly opened
    // with the server's own rights.
    nobody->mUid = 65534;
    nobody->mGid = 65534;
    const std::string closed = mRootPath + "/closed";
    ASSERT_EQ(CreateFolderTree(closed, 0700), ERROR_SUCCESS);
    EXPECT_EQ(Command(86, Wire().S(closed + "/x.log").U8(0), nobody).mReply,
              Failure(u"Failed to open file for exporting."));
    EXPECT_FALSE(PathExists(closed + "/x.log"));
    // Without any administrator token the export is refused with the same text; it does not fall
    // back to the server's own identity.
    EXPECT_EQ(Command(86, Wire().S(closed + "/x.log").U8(0), nullptr).mReply,
              Failure(u"Failed to open file for exporting."));
}

TEST_F(QueueAdminCommandsTest, RefusedRequestsAndAStoreThatRefusesTheWrite) {
    // A store that refuses this value: the add answers -1 and makes no queue.
    sqlite3* db = nullptr;
    // The registry store is an SQLite database, so a trigger can make one chosen value fail to be
    // written while everything else in the store works as usual.
    ASSERT_EQ(sqlite3_open(RegistryStorePath().c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON reg_values WHEN NEW.name = 'Refused' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, &message),
              SQLITE_OK)
        << (message != nullptr ? message : "");
    sqlite3_close(db);
    EXPECT_EQ(Command(71, AddRequest("Refused", "Direct Print", "")).mReply, Failure(kQueueNotStoredText));
    // The queue must not live on in memory after its settings could not be stored, or it would
    // vanish at the next start.
    EXPECT_FALSE(vessik_queue::QueueNameExists(u"Refused"));

    // A name over 255 units ends the connection with nothing written.
    const std::string longName(256, 'n');
    // Each of these commands reads the queue name first, so one request body serves them all, and
    // what follows the name should never be reached.
    for (DWORD command : {71u, 73u, 76u, 78u, 80u}) {
        const Exchange e = Command(command, Wire().S(longName).U8(0).U8(0).S("").S("").S("").U8(0).S("").S("").S(""));
        EXPECT_FALSE(e.mKept) << command;
        EXPECT_EQ(e.mReply, "") << command;
    }
    // A request cut short ends it too.
    EXPECT_FALSE(Command(71, Wire().S("Short").U8(0)).mKept);
    // The request stops after an empty name, with none of the other fields of an add.
    EXPECT_FALSE(Command(71, Wire().S("")).mKept);
    EXPECT_EQ(Command(71, AddRequest("..", "Direct Print", "")).mReply, Done()) << "becomes __";
    EXPECT_TRUE(vessik_queue::QueueNameExists(u"__"));
}

TEST_F(QueueAdminCommandsTest, SharedCupsPrintersAreReplicated) {
    if (!ScratchCupsd::Installed()) {
        GTEST_SKIP() << "cupsd is needed (scripts/setup installs it)";
    }
    ScratchCupsd cupsd;
    std::string why;
    ASSERT_TRUE(cupsd.Start(mRootPath + "/cups", {"socket"}, &why)) << why;
    // Points the CUPS client code in this process at the scratch daemon instead of the machine's
    // own; it has to be set before the first command that asks for printers.
    setenv("CUPS_SERVER", cupsd.Server().c_str(), 1);
    std::string output;
    const std::string longName = "Accounting_Department_Printer_7";  // 31 characters
    // The length matters for the expected name below: 27 characters plus the four of " (2)" give
    // 31 again.
    ASSERT_EQ(longName.size(), 31u);
    for (const auto& p : std::vector<std::pair<std::string, std::string>>{
             {"Finance", "true"}, {longName, "true"}, {"Served", "true"}, {"Private", "false"}}) {
        // Each printer's description is its name followed by " remark", which allows the test to
        // see below that it becomes the new queue's description.
        ASSERT_EQ(RunProgram({"lpadmin", "-h", cupsd.Server(), "-p", p.first, "-v", "socket://127.0.0.1:9", "-D",
                              p.first + " remark", "-o", "printer-is-shared=" + p.second, "-E"},
                             &output, ProgramOptions().Errors(eErrorOutput_IntoOutput)),
                  0)
            << output;
    }
    // Finance exists already for another printer; Served is served.
    ASSERT_EQ(Command(71, AddRequest("Finance", "Direct Print", "")).mReply, Done());
    ASSERT_EQ(Command(71, AddRequest(longName, "Direct Print", "")).mReply, Done());
    // The queue's name differs from the printer's, so Served can only be recognised as served by
    // the printer named in the configuration.
    ASSERT_EQ(Command(71, AddRequest("Serves", "Send to Windows Print Queue", "<printer>Served</printer>")).mReply,
              Done());

    // Command 90 asks while the question is open and printers wait.
    EXPECT_EQ(GetPrintQueueQuestions(), kQuestion_ReplicateSharedPrinters);
    EXPECT_EQ(Command(95, "").mReply, std::string(Wire().U8(1)));
    EXPECT_EQ(Command(96, Wire().U8(1)).mReply, std::string(Wire().U8(1)));
    EXPECT_EQ(GetPrintQueueQuestions(), 0u) << "asked once command 96 ran";
    std::vector<std::string> names;
    for (const WString& n : vessik_queue::GetQueueNames()) {
        names.push_back(Utf16ToUtf8(n));
    }
    // Finance and the long name are taken by queues that print elsewhere, so their replicas get "
    // (2)", the long one cut to 27 characters first. Served has a queue already and Private is not
    // shared, so neither adds one.
    std::vector<std::string> expected{longName, longName.substr(0, 27) + " (2)", "Finance", "Finance (2)", "Serves"};
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    // The suffix belongs to the queue's name only: the configuration still names the CUPS printer
    // Finance.
    const Exchange settings = Command(76, Wire().S("Finance (2)"));
    EXPECT_EQ(settings.mReply, std::string(Wire()
                                               .U8(0)
                                               .U8(1)
                                               .S("")
                                               .S("Send to Windows Print Queue")
                                               .S("<printer>Finance</printer>")
                                               .S("")
                                               .S("Finance remark")
                                               .S("")));
    EXPECT_NE(Unwrapped(ExportedQueues()).find("\"Finance (2)\"=hex(7):"), std::string::npos);

    // Everything is served now: nothing to replicate.
    EXPECT_EQ(Command(95, "").mReply, std::string(Wire().U8(0)));
    EXPECT_EQ(Command(96, Wire().U8(1)).mReply, std::string(Wire().U8(1)));
    // A second run of command 96 answers 1 as before but adds nothing, so replicating repeatedly
    // does not pile up numbered copies.
    EXPECT_EQ(vessik_queue::GetQueueNames().size(), 5u);
    DWORD asked = 0;
    ASSERT_TRUE(mService->GetAskedAboutReplicatingWindowsPrintQueues(&asked));
    EXPECT_EQ(asked, 1u);
    unsetenv("CUPS_SERVER");
}

// An LPR daemon that accepts and then says nothing: the job sent to it
// stays the queue's current job until it is cancelled.
class StalledLprDaemon {
public:
    // sin_port stays 0, so the system picks a free port and getsockname reads it back. Listening
    // starts before the constructor returns, so a client may connect at once even if the accepting
    // thread has not run yet.
    StalledLprDaemon() {
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(mFd, 4);
        socklen_t n = sizeof a;
        getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &n);
        mPort = ntohs(a.sin_port);
        mThread = std::thread([this] {
            for (;;) {
                const int c = accept(mFd, nullptr, nullptr);
                // accept fails once the destructor has shut down the listening socket, and that is
                // how the thread ends.
                if (c < 0) {
                    return;
                }
                std::lock_guard<std::mutex> lock(mMutex);
                mConnections.push_back(c);
            }
        });
    }
    // The shutdown wakes the thread out of accept so that the join can finish. The connections are
    // closed after the join, when no other thread can touch the list, so no lock is taken.
    ~StalledLprDaemon() {
        shutdown(mFd, SHUT_RDWR);
        close(mFd);
        mThread.join();
        for (int c : mConnections) {
            close(c);
        }
    }
    int Port() const { return mPort; }
    // Called from the test while the thread may be adding a connection, hence the lock.
    std::size_t Accepted() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mConnections.size();
    }

private:
    int mFd = -1;
    int mPort = 0;
    std::thread mThread;
    std::mutex mMutex;
    // Keeping the accepted sockets open, without reading or answering, is what holds the sender in
    // its transfer. They are closed only when the daemon is destroyed.
    std::vector<int> mConnections;
};

TEST_F(QueueAdminCommandsTest, TheJobBeingPrintedIsInTheStatusNotInTheList) {
    StalledLprDaemon daemon;
    vessik_job::SetNextJobIDForTesting(60);
    const std::string config = "<host>127.0.0.1:" + std::to_string(daemon.Port()) + "</host><queue>raw</queue>";
    ASSERT_EQ(Command(71, AddRequest("Remote", "Send to LPR Print Queue", config)).mReply, Done());
    vessik_queue* remote = vessik_queue::FindQueueByName(u"Remote");
    ASSERT_NE(remote, nullptr);
    ASSERT_TRUE(remote->WaitForReload(kWaitMs));
    remote->AddJob(Job(remote, "anna", "Stuck"));
    remote->AddJob(Job(remote, "bob", "Waiting"));
    // Both conditions are needed: the connection shows that the transfer has begun, and the ID
    // shows that anna's job 60, not bob's 61, is the one held.
    ASSERT_TRUE(WaitUntil([&] { return daemon.Accepted() == 1 && remote->GetCurrentJobID() == 60; }, WaitSources{}));

    const std::string list = Command(80, Wire().S("Remote")).mReply;
    // The first eight bytes are a 32-bit 0 and the first job's ID, so the list starts with the
    // waiting job 61.
    EXPECT_EQ(list.substr(0, 8), std::string(Wire().U32(0).U32(61)));
    EXPECT_EQ(list.find(std::string(Wire().S("Stuck.PS"))), std::string::npos) << "the current job is not listed";
    EXPECT_EQ(list.substr(list.size() - 4), std::string(Wire().U32(0x0FFFFFFF)));
    const std::string status = Command(77, Wire().S("Remote")).mReply;
    // 0 for a queue that is not suspended, then the title and ID of the job being printed. The
    // progress byte after them is checked only for being there, since its value depends on how far
    // the transfer got.
    const std::string head = Wire().U8(0).S("Stuck.PS").U32(60);
    EXPECT_EQ(status.substr(0, head.size()), head);
    EXPECT_EQ(status.size(), head.size() + 1) << "then the progress byte";

    // Suspended, then the stuck job cancelled: the other one waits.
    EXPECT_EQ(Command(74, Wire().S("Remote")).mReply, "");
    EXPECT_EQ(Command(81, Wire().S("Remote").U32(60)).mReply, "");
    // The queue was suspended before the cancel, so no other job takes the place of 60 and the
    // current ID settles at 0. In the other order bob's job could start and be held by the daemon
    // in turn.
    ASSERT_TRUE(WaitUntil([&] { return remote->GetCurrentJobID() == 0; }, WaitSources{}));
    EXPECT_EQ(remote->GetJobIDs(), std::vector<DWORD>{61});
    EXPECT_EQ(Command(77, Wire().S("Remote")).mReply, std::string(Wire().U8(1).U16(0)));
    remote->Release();
}
