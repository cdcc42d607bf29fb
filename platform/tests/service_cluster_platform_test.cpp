// The service database reader over service records in the store, the
// property lists and their finders, and the simulated cluster's file and
// controls.
#include "platform/cluster_backend.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/win_errors.h"
#include "tests/support/SimulatedCluster.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Writes a service key straight into the registry store, without going through the service
// functions. It writes no start type, which leaves the reader to supply one. The function returns
// void because ASSERT_EQ needs that, and a failed assertion leaves only this helper, not the
// calling test.
void PutRecord(const std::string& name, DWORD type, const char16_t* displayName) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Services\\" + name).c_str(), &key),
              ERROR_SUCCESS);
    RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4);
    const std::u16string path = u"/opt/quorvant/bin/quorvant";
    // Registry text sizes are in bytes and include the terminator, hence one more character and
    // two bytes for each.
    RegSetValueExW(key, u"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * 2));
    if (displayName != nullptr) {
        const std::u16string text = displayName;
        RegSetValueExW(key, u"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * 2));
    }
    RegCloseKey(key);
}

// Stands in for the running state of services, which the store does not hold. Its answer depends
// on the name alone, so a test can tell that each entry was asked about under its own name.
class RunningWhenNamedFiles final : public ServiceStateQuery {
public:
    DWORD QueryState(const std::string& name) override { return name == "Files" ? SERVICE_RUNNING : SERVICE_STOPPED; }
};

TEST(ServiceDatabase, RecordsAreTheKeysWithAServiceType) {
    TempRoot root;
    std::vector<ServiceStatusEntry> entries;
    EXPECT_EQ(OpenServiceDatabase(nullptr), ERROR_SUCCESS);  // an empty store is an empty database
    EXPECT_EQ(EnumerateServices(SERVICE_WIN32_OWN_PROCESS, &entries), ERROR_SUCCESS);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(OpenServiceDatabase("elsewhere.example"), ERROR_BAD_NETPATH);

    PutRecord("Files", SERVICE_WIN32_OWN_PROCESS, u"Quorvant Files");
    // The extra interactive bit must not hide the service: the filter asks for the own-process
    // bit, not for an equal type. Driver lacks that bit and stays out.
    PutRecord("Bare", SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, nullptr);
    PutRecord("Driver", SERVICE_KERNEL_DRIVER, u"A driver");
    HKEY source = nullptr;  // an event source: a key without a type
    // Creating the nested key also creates EventLog above it, again without a type. That is why
    // reading EventLog as a service fails further down although its key exists.
    RegCreateKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", &source);
    RegCloseKey(source);

    {
        // The block limits how long the state query is installed; the last check of the test
        // relies on it being gone. states is declared first so that it outlives the installation
        // that refers to it.
        RunningWhenNamedFiles states;
        StInstalled<ServiceStateQuery> installed(states);
        ASSERT_EQ(EnumerateServices(SERVICE_WIN32_OWN_PROCESS, &entries), ERROR_SUCCESS);
    }
    ASSERT_EQ(entries.size(), 2u);
    // Bare comes before Files although it was written second, so the entries do not follow the
    // order of creation.
    EXPECT_EQ(entries[0].mServiceName, "Bare");
    EXPECT_EQ(entries[0].mDisplayName, u"Bare");  // no display name: the service's name
    EXPECT_EQ(entries[0].mCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(entries[1].mServiceName, "Files");
    EXPECT_EQ(entries[1].mCurrentState, SERVICE_RUNNING);

    ServiceRecord record;
    ASSERT_EQ(ReadServiceRecord("Files", &record), ERROR_SUCCESS);
    EXPECT_EQ(record.mImagePath, u"/opt/quorvant/bin/quorvant");
    // PutRecord wrote no start type, so this is the reader's default.
    EXPECT_EQ(record.mStartType, SERVICE_DEMAND_START);
    EXPECT_EQ(ReadServiceRecord("EventLog", &record), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(ReadServiceRecord("Missing", &record), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(QueryServiceCurrentState("Files"), SERVICE_STOPPED);  // no back end installed
}

TEST(ClusterPropertyLists, FindersReadWhatTheBuilderWroteAndRefuseMalformedLists) {
    ClusterPropertyListBuilder builder;
    builder.AddSz(u"ServiceName", u"Files");
    builder.AddDword(u"UseNetworkName", 1);
    builder.AddSz(u"Empty", u"");
    const std::string list = builder.Bytes();
    const DWORD size = static_cast<DWORD>(list.size());

    WString text;
    DWORD value = 0;
    // The name differs in case from the one written: property names are matched without regard to
    // case.
    EXPECT_EQ(ResUtilFindSzProperty(list.data(), size, u"servicename", &text), ERROR_SUCCESS);
    EXPECT_EQ(text, u"Files");
    // An empty text is a value that was found, not a missing property; only the return code tells
    // the two apart.
    EXPECT_EQ(ResUtilFindSzProperty(list.data(), size, u"Empty", &text), ERROR_SUCCESS);
    EXPECT_EQ(text, u"");
    EXPECT_EQ(ResUtilFindDwordProperty(list.data(), size, u"UseNetworkName", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    // Absent, or of the other type: not found.
    EXPECT_EQ(ResUtilFindDwordProperty(list.data(), size, u"ServiceName", &value), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ResUtilFindSzProperty(list.data(), size, u"Address", &text), ERROR_FILE_NOT_FOUND);

    // Cut short anywhere, or claiming more properties than it holds: malformed.
    for (DWORD cut : {DWORD{2}, DWORD{10}, size / 2, size - 1}) {
        EXPECT_EQ(ResUtilFindSzProperty(list.data(), cut, u"Address", &text), ERROR_INVALID_DATA) << cut;
    }
    std::string more = list;
    const DWORD count = 9;
    // The list opens with its property count in four bytes; 9 is claimed where three are held.
    std::memcpy(more.data(), &count, 4);
    EXPECT_EQ(ResUtilFindSzProperty(more.data(), size, u"Address", &text), ERROR_INVALID_DATA);
    std::string huge = list;
    // A length this large tests the bounds arithmetic. The name starts at offset 12, and 12 +
    // 0xFFFFFFF0 is 0xFFFFFFFC, so four more bytes would wrap a 32-bit offset to 0 and make it
    // look in range.
    const DWORD length = 0xFFFFFFF0;
    std::memcpy(huge.data() + 8, &length, 4);  // the first name's length
    EXPECT_EQ(ResUtilFindSzProperty(huge.data(), size, u"Address", &text), ERROR_INVALID_DATA);
}

TEST(SimulatedClusterFile, AMalformedFileIsRefusedWithItsLine) {
    TempRoot root;
    struct Case {
        const char* mText;
        const char* mProblem;
    } cases[] = {
        {"[cluster]\nname = Q\n[resource R]\nstate = sideways\n", ":4: unknown state 'sideways'"},
        {"[host]\ncolour = blue\n", ":2: unknown key 'colour'"},
        {"[resource]\n", ":1: the section needs a name"},
        {"[planet Mars]\n", ":1: unknown section 'planet Mars'"},
        {"name = Q\n", ":1: expected a section or 'key = value'"},
        {"[resource R]\ndword Size = lots\n", ":2: the value of 'dword Size' is not a number"},
    };
    for (const Case& c : cases) {
        const std::string path = root / "cluster.ini";
        WriteFileText(path, c.mText);
        std::string problem;
        EXPECT_EQ(LoadSimulatedCluster(path, &problem), nullptr) << c.mText;
        // The message is searched for the expected part, not compared whole, so the rest of its
        // wording stays out of the test.
        EXPECT_NE(problem.find(c.mProblem), std::string::npos) << problem;
    }
}

TEST(SimulatedClusterFile, WithoutOneThereIsNoCluster) {
    TempRoot root;
    EXPECT_EQ(OpenCluster(nullptr), nullptr);
    // Read straight after the failing call, since a later call may replace the last error.
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    char16_t name[64] = {};
    DWORD size = 64;
    EXPECT_TRUE(GetComputerNameW(name, &size));
    // GetComputerNameW has overwritten size with the length of the name, so it must be set again.
    // One character leaves room for the terminator alone.
    size = 1;
    EXPECT_FALSE(GetComputerNameExW(ComputerNamePhysicalNetBIOS, name, &size));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
}

TEST(SimulatedClusterFile, ControlsAnswerTheSizeTheyNeedAndKeepCheckpoints) {
    TempRoot root;
    const std::string path = root / "cluster.ini";
    WriteFileText(path, "[cluster]\nname = Q\n[resource Files Service]\ntype = Generic Service\n");
    std::string problem;
    const auto backend = LoadSimulatedCluster(path, &problem);
    ASSERT_NE(backend, nullptr) << problem;
    // While this lives, OpenCluster reaches the simulated cluster. It is declared after backend,
    // so it is destroyed first and never refers to a cluster that is gone.
    const StInstalled<ClusterBackend> installed(*backend);

    HCLUSTER cluster = OpenCluster(nullptr);
    // The resource is found although the case differs from the file's.
    HRESOURCE resource = OpenClusterResource(cluster, u"files service");
    ASSERT_NE(resource, nullptr);
    BYTE small[8] = {};
    DWORD returned = 0;
    EXPECT_EQ(ClusterResourceControl(resource, nullptr, CLUSCTL_RESOURCE_GET_NAME, nullptr, 0, small, sizeof small,
                                     &returned),
              ERROR_MORE_DATA);
    // The size is in bytes with the terminator: 13 characters and one more make 28, against the 8
    // offered. A caller can allocate that much and ask again.
    EXPECT_EQ(returned, sizeof(u"Files Service"));

    const std::u16string key = u"SYSTEM\\Key";
    const DWORD keySize = static_cast<DWORD>((key.size() + 1) * 2);
    EXPECT_EQ(ClusterResourceControl(resource, nullptr, CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT, key.c_str(), keySize,
                                     nullptr, 0, &returned),
              ERROR_SUCCESS);
    // The same key again is refused, and the deletions below show that it was not stored twice:
    // one succeeds and the next finds nothing.
    EXPECT_EQ(ClusterResourceControl(resource, nullptr, CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT, key.c_str(), keySize,
                                     nullptr, 0, &returned),
              ERROR_ALREADY_EXISTS);
    // Three bytes cannot be a whole number of two-byte characters, so the size alone rules the
    // input out.
    EXPECT_EQ(ClusterResourceControl(resource, nullptr, CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT, key.c_str(), 3,
                                     nullptr, 0, &returned),
              ERROR_INVALID_PARAMETER);  // not a terminated wide text
    EXPECT_EQ(ClusterResourceControl(resource, nullptr, CLUSCTL_RESOURCE_DELETE_REGISTRY_CHECKPOINT, key.c_str(),
                                     keySize, nullptr, 0, &returned),
              ERROR_SUCCESS);
    EXPECT_EQ(ClusterResourceControl(resource, nullptr, CLUSCTL_RESOURCE_DELETE_REGISTRY_CHECKPOINT, key.c_str(),
                                     keySize, nullptr, 0, &returned),
              ERROR_FILE_NOT_FOUND);

    EXPECT_TRUE(CloseClusterResource(resource));
    EXPECT_FALSE(CloseClusterResource(resource));  // a closed handle is refused
    EXPECT_TRUE(CloseCluster(cluster));
}

}  // namespace
