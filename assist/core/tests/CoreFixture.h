// A core made against the fake kit in a clean data folder: no preferences.ini, no trace
// log, no network-out flag, nothing recorded by the kit.
#pragma once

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
        QDir(appData()).removeRecursively();
    }
    void TearDown() override { NorixCore::SetOutNetwork(false); }
};
