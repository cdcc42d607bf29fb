// An AFP volume on line over a fresh temporary folder, for tests of the
// catalog core: items are made on disk with plain file calls (the server
// did not create them), then resolved through the volume's node table.
#pragma once

#include "Service/catalog/NTNativeSettings.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/afp_volume.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

class CatalogVolumeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ResetServerSettingsToDefaults();
        SetRetryOpeningReparsePoints(true);
        mTemp = std::make_unique<TempRoot>();
        mVolumePath = *mTemp / "vol";
        std::filesystem::create_directories(mVolumePath);
        mVolume = std::make_unique<afp_volume>(u"Projects", Utf8ToUtf16(mVolumePath), 1);
        ASSERT_EQ(mVolume->GoOnline(), 0u);
    }

    void TearDown() override {
        mVolume.reset();
        mTemp.reset();
        ResetServerSettingsToDefaults();
    }

    // Takes the volume off line and brings it back: a cold node table, the
    // ID/index map reloaded from its stream.
    void Restart(DWORD customNodeTableSize = 0) {
        mVolume = std::make_unique<afp_volume>(u"Projects", Utf8ToUtf16(mVolumePath), 1);
        mVolume->SetCustomNodeTableSize(customNodeTableSize);
        ASSERT_EQ(mVolume->GoOnline(), 0u);
    }

    std::string DiskPath(const std::string& relative) const { return mVolumePath + "/" + relative; }

    void MakeFile(const std::string& relative, const std::string& bytes = "data") {
        std::filesystem::create_directories(std::filesystem::path(DiskPath(relative)).parent_path());
        std::ofstream(DiskPath(relative), std::ios::binary) << bytes;
    }
    void MakeFolder(const std::string& relative) { std::filesystem::create_directories(DiskPath(relative)); }

    // An AFP path from a UTF-8 path whose components are separated by '/'.
    static WString AFPPath(const std::string& path) {
        WString out = Utf8ToUtf16(path);
        for (char16_t& c : out) {
            if (c == u'/') {
                c = u'\0';
            }
        }
        return out;
    }

    // Resolves (directory ID, path) and returns the state.
    LONG Resolve(LONG directoryID, const WString& path, CatNodeEntryRef& holder) {
        return mVolume->GetNodeTable()->getCatNodeEntry(directoryID, path, mVolume.get(), holder);
    }
    // The ID of the item at a '/'-separated path below the root (-1 when
    // it cannot be resolved).
    LONG IDOf(const std::string& path) {
        CatNodeEntryRef holder;
        Resolve(kAFPID_Root, AFPPath(path), holder);
        return holder ? holder->GetID() : kAFPID_None;
    }

    node_table& Table() { return *mVolume->GetNodeTable(); }

    std::unique_ptr<TempRoot> mTemp;
    std::string mVolumePath;
    std::unique_ptr<afp_volume> mVolume;
};
