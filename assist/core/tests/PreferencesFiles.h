// The tests' data folder and the preferences.ini in it, read and written as bytes.
#pragma once

#include "core/SettingOptions.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

struct PreferencesFiles {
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
