/*
 * Drives one table of settings both ways: it builds a single POST body from the rows, then walks
 * the same rows to compare the GET reply and the values stored in the INI file. Requests go
 * through the caller's function, so the same checks serve different test setups. The POST has to
 * come first, because both later checks read what it left behind.
 */
#include "SettingsRoundTrip.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include "core/SettingOptions.h"

void ExpectEverySettingRoundTrips(const ApiCall& call, const QString& downloads) {
    struct Row {
        const char* member;
        const char* key;
        QJsonValue value;
    };
    // The upload rate 5000000000 does not fit in 32 bits, so a narrowing step on the way would
    // show. Upload mode 2 matches the time below it, as setting a time leaves the mode at 2.
    const Row rows[] = {
        {"logLevel", "LogLevel", 1},
        {"downloadDir", "DownloadDir", downloads},
        {"subDirAccount", "subDirAccount", false},
        {"subDirSender", "subDirSender", false},
        {"subDirWorkspace", "subDirWorkspace", false},
        {"maxUploadBitrate", "MaxUploadBitrate", 5000000000.0},
        {"maxDownloadBitrate", "MaxDownloadBitrate", 6000000},
        {"smallFileUnit", "SmallFileUnit", 2048},
        {"mergeFileUnit", "MergeFileUnit", 4096},
        {"maxUploadConcurrentNum", "MaxUploadConcurrentNum", 3},
        {"maxDownloadConcurrentNum", "MaxDownloadConcurrentNum", 4},
        {"encryptionType", "EncryptionType", 2},
        {"mtuSize", "MtuSize", 1400},
        {"treatSmallFileType", "TreatSmallFileType", 0},
        {"digestMethod", "DigestMethod", 1},
        {"zeltBackendType", "ZeltBackendType", 1},
        {"language", "Language", 2},
        {"uploadPlanMode", "Plan/UploadPlanMode", 2},
        {"downloadPlanMode", "Plan/DownloadPlanMode", 1},
        {"uploadPlanTime", "Plan/UploadPlanTime", "23:59:58"},
    };
    QJsonObject body;
    for (const Row& row : rows) body.insert(row.member, row.value);
    EXPECT_EQ(call("POST", "/norix/local/v1/options",
                   QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString()),
              "{\"error\":0}");

    const QJsonObject options = QJsonDocument::fromJson(QByteArray::fromStdString(call(
                                                            "GET", "/norix/local/v1/options", "")))
                                    .object();
    // Twenty rows plus "error" make 21, so a setting added to the reply without a row here fails.
    EXPECT_EQ(options.size(), 21);
    EXPECT_EQ(options.value("error"), 0);
    QSettings stored(preferencesFilePath(), QSettings::IniFormat);
    for (const Row& row : rows) {
        EXPECT_EQ(options.value(row.member), row.value) << row.member;
        const QVariant kept = stored.value(row.key);
        // An INI file holds text, so the stored value is converted to the row's JSON type before
        // comparing.
        if (row.value.isBool()) {
            EXPECT_EQ(kept.toBool(), row.value.toBool()) << row.key;
        } else if (row.value.isDouble()) {
            EXPECT_EQ(kept.toLongLong(), row.value.toVariant().toLongLong()) << row.key;
        } else {
            EXPECT_EQ(kept.toString(), row.value.toString()) << row.key;
        }
    }
}
