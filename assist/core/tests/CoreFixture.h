// A core made against the fake kit in a clean data folder: no preferences.ini, no trace
// log, no network-out flag, nothing recorded by the kit.
#pragma once

#include "base/TraceDebug.h"
#include "core/NorixCore.h"

#include "FakeKit.h"
#include "PreferencesFiles.h"

#include <QDir>

#include <gtest/gtest.h>

class CoreFixture : public ::testing::Test, protected PreferencesFiles {
protected:
    void SetUp() override {
        nrx::fakekit::FakeKit::reset();
        NorixCore::SetOutNetwork(false);
        // The process keeps its trace log open from the first line on; an earlier test's
        // line would leave it open on a file removed here, and this test's lines would go
        // there instead of meeting what stands at the log's name now.
        CloseTraceLog();
        QDir(appData()).removeRecursively();
    }
    void TearDown() override { NorixCore::SetOutNetwork(false); }
};
