// The event-log writers: texts, identifiers, categories, data, the syslog
// mirror and writing as the service from an impersonating thread.
#include "Common/EventLog.h"
#include "Common/StImpersonator.h"
#include "LogFixture.h"
#include "platform/event_store.h"
#include "platform/files.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace {

class EventLogWriters : public LogFixture {
protected:
    std::vector<EventRecord> ReadAll() {
        DWORD error = 0;
        auto store = EventStore::Open(EventStore::DefaultPath(), &error);
        std::vector<EventRecord> records;
        if (store) {
            store->ReadForward(1, 1000, &records);
        }
        return records;
    }
};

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
    const std::vector<EventRecord> records = ReadAll();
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
    AddMessageToEventLogA(EVENTLOG_ERROR_TYPE, "%s", "insert %1 here, keep %d and 100%");
    AddMessageToEventLogW(EVENTLOG_WARNING_TYPE, u"service '%ls' at %hs%%2", u"Files2", "50");
    const BYTE data[] = {1, 2, 0, 255};
    AddMessageWithDataToEventLogW(EVENTLOG_INFORMATION_TYPE, eEventCategory_Printing, data, sizeof data,
                                  u"job %ls %%1 done", u"Brochure");
    const std::vector<EventRecord> records = ReadAll();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].mText, u"insert -1 here, keep %d and 100%");
    EXPECT_EQ(records[1].mText, u"service 'Files2' at 50-2");
    EXPECT_EQ(records[2].mText, u"job Brochure %1 done");
    EXPECT_EQ(records[2].mCategory, eEventCategory_Printing);
    EXPECT_EQ(records[2].mData, std::vector<BYTE>(data, data + sizeof data));
    EXPECT_EQ(records[0].mSource, "Quorvant (Files2)");
}

TEST_F(EventLogWriters, EveryEventIsMirroredToSyslog) {
    const std::string socketPath = *mRoot / "dev/log";
    CreateFolderTree(*mRoot / "dev");
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    SetEventSourceName("Quorvant (Files2)");
    AddMessageToEventLogA(EVENTLOG_ERROR_TYPE, "The volume '%s' is offline.\n", "Shared");
    AddMessageToEventLogW(EVENTLOG_INFORMATION_TYPE, u"Service started.");

    char buffer[1024];
    const ssize_t first = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_GT(first, 0);
    const std::string error(buffer, static_cast<std::size_t>(first));
    EXPECT_EQ(error.substr(0, 4), "<27>");
    const std::string tag = " Quorvant(Files2)[" + std::to_string(getpid()) + "]: ";
    EXPECT_NE(error.find(tag + "The volume 'Shared' is offline."), std::string::npos) << error;
    EXPECT_NE(error.back(), '\n');
    const ssize_t second = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_GT(second, 0);
    EXPECT_EQ(std::string(buffer, 4), "<30>");
    close(fd);
}

// A session whose user is uid 1000, for the impersonation test.
class UserSession : public ImpersonationSession {
public:
    explicit UserSession(TokenRef token) : mToken(std::move(token)) {}
    TokenRef GetAccessToken() const override { return mToken; }
    void ImpersonationFailed(DWORD) override {}
    TokenRef mToken;
};

thread_local ImpersonationSession* tSession = nullptr;

TEST_F(EventLogWriters, ImpersonatingThreadWritesAsTheService) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to impersonate another user";
    }
    AddMessageToEventLogA(EVENTLOG_INFORMATION_TYPE, "store created by the service\n");
    SetCurrentSessionLookup([](Logger&, const char*, LONG) { return tSession; });
    auto token = std::make_shared<AccessToken>();
    token->mUid = 1000;
    token->mGid = 1000;
    UserSession session(token);
    bool stillUser = false;
    std::thread worker([&] {
        tSession = &session;
        ASSERT_TRUE(ImpersonateToken(token));
        AddMessageToEventLogA(EVENTLOG_WARNING_TYPE, "written while serving a user\n");
        stillUser = GetThreadToken() == token;
        RevertToSelf();
        tSession = nullptr;
    });
    worker.join();
    SetCurrentSessionLookup(nullptr);
    EXPECT_TRUE(stillUser);
    const std::vector<EventRecord> records = ReadAll();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].mText, u"written while serving a user\n");
}

}  // namespace
