// A file just created is found at once: create, parameters, open (read and
// write, deny write), fork parameters and close, a thousand times (or
// QVNT_CREATE_LOOP_ITERATIONS), while two other sessions create, write and
// delete files in the same folder.
#include "tests/conformance/ConformanceFixture.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace conformance;

// Runs one session's create, look-up, open, query and close cycle against two worker threads that
// churn their own files in the folder Busy. Each worker logs in on its own thread, so no client is
// shared between threads, and an atomic flag tells both when to stop. The main loop keeps the
// first failing step and its round for the final message and gives up after about ten failures.
// Results are checked after both threads have been joined.
class CreateStressConformanceTest : public ConformanceFixture {};

// 1000 by default: keeps the test far inside the per-test limit under the sanitizers on a busy machine.
int LoopIterations() {
    const char* asked = std::getenv("QVNT_CREATE_LOOP_ITERATIONS");
    if (asked != nullptr) {
        char* end = nullptr;
        const long n = std::strtol(asked, &end, 10);
        // Trailing characters, zero and negative numbers fall back to the default: "50x" gives
        // 1000, "50" gives 50. The upper bound also catches the value strtol returns on overflow
        // and keeps the cast to int in range.
        if (end != asked && *end == '\0' && n > 0 && n <= 100000000) {
            return static_cast<int>(n);
        }
    }
    return 1000;
}

TEST_F(CreateStressConformanceTest, AFileJustCreatedIsAlwaysFound) {
    const int rounds = LoopIterations();
    fs::create_directory(mOne + "/Busy");
    fs::permissions(mOne + "/Busy", fs::perms::all);
    Client alice = Login(*mAlice, "AFP3.2");
    std::atomic<bool> stop{false};
    std::atomic<int> otherFailures{0};
    auto other = [&](const TestUser& user, const std::string& prefix) {
        Client client = Login(user, "AFP3.1");
        for (unsigned n = 0; !stop.load(); ++n) {
            // The prefixes keep the two workers off each other's files and off the loop files of
            // the main thread, so a failed create is not a clash of names between sessions.
            const std::string path = "Busy/" + prefix + std::to_string(n % 16);
            if (client.Code(client.Simple(kCreateFile, path, kRootID, 0x80)) != kNoErr) {
                ++otherFailures;
                continue;
            }
            const std::uint16_t fork = client.Open(path, kForkRead | kForkWrite);
            client.WriteExt(fork, 0, "other");
            client.Code(Client::Ref(kCloseFork, fork));
            client.Code(client.Simple(kDelete, path));
        }
    };
    std::thread first(other, std::cref(*mBob), "bob");
    std::thread second(other, std::cref(*mAlice), "alice-other");
    int failures = 0;
    std::string firstFailure;
    for (int i = 0; i < rounds && failures < 10; ++i) {
        // Nothing here deletes these files, so from round 64 on a create meets the file left 64
        // rounds before: round 64 makes loop0 again.
        const std::string path = "Busy/loop" + std::to_string(i % 64);
        const auto fail = [&](const char* step, std::int32_t code) {
            if (failures++ == 0) {
                firstFailure = std::string(step) + " " + std::to_string(code) + " at round " + std::to_string(i);
            }
        };
        std::int32_t code = alice.Code(alice.Simple(kCreateFile, path, kRootID, 0x80));  // hard create
        if (code != kNoErr) {
            fail("create", code);
            continue;
        }
        if ((code = alice.Code(alice.GetFileDirParms(path, 0x0100, 0x0100))) != kNoErr) {
            fail("parameters", code);
            continue;
        }
        const Packet opened = alice.Ask(alice.OpenFork(path, kForkRead | kForkWrite | kDenyWrite));
        // The reply holds a two-byte bitmap and then the two-byte fork number, so anything shorter
        // than four bytes has no fork to use.
        if (opened.mErrorCode != kNoErr || opened.mPayload.size() < 4) {
            fail("open", opened.mErrorCode);
            continue;
        }
        const std::uint16_t fork = U16(opened.mPayload, 2);
        Bytes parms = Client::Ref(kGetForkParms, fork);
        PutU16(parms, 0x0200);
        if ((code = alice.Code(parms)) != kNoErr) {
            // There is no continue here, because the fork is open and must still be closed. One
            // round can therefore count two failures.
            fail("fork parameters", code);
        }
        if ((code = alice.Code(Client::Ref(kCloseFork, fork))) != kNoErr) {
            fail("close", code);
        }
    }
    // The workers loop until they see this flag, so it has to be set before the joins or they
    // would not return.
    stop = true;
    first.join();
    second.join();
    EXPECT_EQ(failures, 0) << "first: " << firstFailure;
    EXPECT_EQ(otherFailures.load(), 0);
}

}  // namespace
