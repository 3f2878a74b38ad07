// A core made against the fake kit in a clean data folder: no preferences.ini, no trace
// log, no network-out flag, nothing recorded by the kit.
#pragma once

#include "core/NorixCore.h"
#include "core/SettingOptions.h"

#include "FakeKit.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        nrx::fakekit::FakeKit::reset();
        NorixCore::SetOutNetwork(false);
        QDir(appData()).removeRecursively();
    }
    void TearDown() override { NorixCore::SetOutNetwork(false); }

    static QString appData() {
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    }
    static QByteArray preferencesBytes() {
        QFile file(preferencesFilePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static void writePreferences(const QByteArray& text) {
        QDir().mkpath(appData());
        QFile file(preferencesFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
};
