// The event-log writers: texts, identifiers, categories, data, the syslog
// mirror and writing as the service from an impersonating thread.
#include "Common/event_log.h"
#include "Common/StImpersonator.h"
#include "LogFixture.h"
#include "platform/event_store.h"
#include "platform/files.h"
#include "platform/win_errors.h"
#include "tests/support/EventReads.h"
#include "tests/support/Privileges.h"
#include "tests/support/SyslogSink.h"

#include <optional>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace {

// Each case writes events through the narrow, wide or data-carrying writer and reads them back
// with ReadEvents, relying on records coming in the order written. SetEventSourceName sets the
// source for the writes that follow it, so the case that expects the plain name "Quorvant" makes
// no such call. The syslog case checks the second destination on its own, with the store first
// blocked and then usable. The last case needs root and has a worker thread write under a user's
// token, using a session found through a thread-local pointer.
class EventLogWriters : public LogFixture {};

// The top two bits of an identifier hold the severity and the low bits the message number:
// 0x80000002 is severity 2 (warning), number 2. An audit failure shares the error's identifier but
// keeps its own type.
TEST_F(EventLogWriters, IdentifiersFollowTheType) {
    struct Case {
        WORD type;
        DWORD id;
    } cases[] = {
        {EVENTLOG_SUCCESS, 4},
        {EVENTLOG_INFORMATION_TYPE, 0x40000003},
        {EVENTLOG_WARNING_TYPE, 0x80000002},
        {EVENTLOG_ERROR_TYPE, 0xC0000001},
        {EVENTLOG_AUDIT_FAILURE, 0xC0000001},
    };
    for (const Case& c : cases) {
        AddMessageToEventLogA(c.type, "type %u\n", c.type);
    }
    const std::vector<EventRecord> records = ReadEvents();
    // This must stop the test on a mismatch, since the loop indexes cases by record position and
    // extra records would read past the array.
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].mEventId, cases[i].id);
        EXPECT_EQ(records[i].mType, cases[i].type);
        EXPECT_EQ(records[i].mCategory, 0);
        EXPECT_EQ(records[i].mSource, "Quorvant");
    }
}

TEST_F(EventLogWriters, PercentBeforeADigitBecomesADashExceptWithData) {
    SetEventSourceName("Quorvant (Files2)");
    // The replacement works on the formatted text, not on the format: "%1" arrives through "%s"
    // and still becomes "-1". "%d" and the final "%" have no digit after them and stay.
    AddMessageToEventLogA(EVENTLOG_ERROR_TYPE, "%s", "insert %1 here, keep %d and 100%");
    // Formatting first gives "50%2", in which the percent now stands before a digit, so the stored
    // text ends in "50-2".
    AddMessageToEventLogW(EVENTLOG_WARNING_TYPE, u"service '%ls' at %hs%%2", u"Files2", "50");
    const BYTE data[] = {1, 2, 0, 255};
    AddMessageWithDataToEventLogW(EVENTLOG_INFORMATION_TYPE, eEventCategory_Printing, data, sizeof data,
                                  u"job %ls %%1 done", u"Brochure");
    const std::vector<EventRecord> records = ReadEvents();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].mText, u"insert -1 here, keep %d and 100%");
    EXPECT_EQ(records[1].mText, u"service 'Files2' at 50-2");
    EXPECT_EQ(records[2].mText, u"job Brochure %1 done");
    EXPECT_EQ(records[2].mCategory, eEventCategory_Printing);
    // The zero byte inside the data shows that the given size bounds it, not a terminator.
    EXPECT_EQ(records[2].mData, std::vector<BYTE>(data, data + sizeof data));
    EXPECT_EQ(records[0].mSource, "Quorvant (Files2)");
}

// Also while the store cannot be opened (a folder stands where it should
// be): syslog keeps its copy, and the log says the event was lost.
TEST_F(EventLogWriters, EveryEventIsMirroredToSyslog) {
    StartLog();
    SyslogSink syslog;
    ASSERT_TRUE(syslog.Ok());
    SetEventSourceName("Quorvant (Files2)");
    ASSERT_EQ(CreateFolderTree(EventStore::DefaultPath()), ERROR_SUCCESS);
    // The blocked pass has to come first, as its folder is deleted to free the path. Two records
    // after the second pass also show that the lost events are not written later.
    for (const bool storeUsable : {false, true}) {
        SCOPED_TRACE(storeUsable ? "store usable" : "store unusable");
        if (storeUsable) {
            ASSERT_EQ(DeletePath(EventStore::DefaultPath()), ERROR_SUCCESS);
        }
        AddMessageToEventLogA(EVENTLOG_ERROR_TYPE, "The volume '%s' is offline.\n", "Shared");
        AddMessageToEventLogW(EVENTLOG_INFORMATION_TYPE, u"Service started.");

        const std::vector<std::string> messages = syslog.Take();
        ASSERT_EQ(messages.size(), 2u);
        // A syslog priority is facility * 8 + severity: 27 is 3 * 8 + 3, daemon and error, while
        // 30 below is 3 * 8 + 6, informational.
        EXPECT_EQ(messages[0].substr(0, 4), "<27>");
        // The tag loses the space inside the source name: "Quorvant (Files2)" is sent as
        // "Quorvant(Files2)".
        const std::string tag = " Quorvant(Files2)[" + std::to_string(getpid()) + "]: ";
        EXPECT_NE(messages[0].find(tag + "The volume 'Shared' is offline."), std::string::npos) << messages[0];
        EXPECT_NE(messages[0].back(), '\n');
        EXPECT_EQ(messages[1].substr(0, 4), "<30>");
        EXPECT_EQ(ReadEvents().size(), storeUsable ? 2u : 0u);
    }
    // Once, for the one narrow writer's event that was lost.
    const std::string text = LogText();
    const std::string failed = "AddMessageToEventLogA() ReportEvent()failed";
    EXPECT_NE(text.find(failed), std::string::npos);
    EXPECT_EQ(text.find(failed), text.rfind(failed));
}

// A session whose user is uid 1000, for the impersonation test.
class UserSession : public ImpersonationSession {
public:
    explicit UserSession(TokenRef token) : mToken(std::move(token)) {}
    TokenRef GetAccessToken() const override { return mToken; }
    void ImpersonationFailed(DWORD) override {}
    TokenRef mToken;
};

// One pointer per thread, so setting it in the worker gives no session to the main thread.
thread_local ImpersonationSession* tSession = nullptr;

class ThreadSession final : public CurrentSessionLookup {
public:
    ImpersonationSession* Lookup(Logger&, const char*, LONG) override { return tSession; }
};

TEST_F(EventLogWriters, ImpersonatingThreadWritesAsTheService) {
    QVNT_SKIP_UNLESS_ROOT("to impersonate another user");
    AddMessageToEventLogA(EVENTLOG_INFORMATION_TYPE, "store created by the service\n");
    ThreadSession lookup;
    // Held in an optional so that the lookup can be uninstalled before the events are read. The
    // lookup object is declared earlier and so outlives its installation.
    std::optional<StInstalled<CurrentSessionLookup>> installed(std::in_place, lookup);
    auto token = std::make_shared<AccessToken>();
    token->mUid = 1000;
    token->mGid = 1000;
    UserSession session(token);
    bool stillUser = false;
    std::thread worker([&] {
        // Set before impersonation starts and cleared after it ends, so a lookup finds the session
        // for the whole time the thread carries the token.
        tSession = &session;
        ASSERT_TRUE(ImpersonateToken(token));
        AddMessageToEventLogA(EVENTLOG_WARNING_TYPE, "written while serving a user\n");
        // Compares pointers: after the write the thread must hold the very same token, not merely
        // one for the same user.
        stillUser = GetThreadToken() == token;
        RevertToSelf();
        tSession = nullptr;
    });
    // The worker captures locals by reference, so it has to finish before stillUser is read or the
    // session goes out of scope.
    worker.join();
    installed.reset();
    EXPECT_TRUE(stillUser);
    const std::vector<EventRecord> records = ReadEvents();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].mText, u"written while serving a user\n");
}

}  // namespace
