// The program's data folder made the user's alone: what an earlier version left there, and
// what the real writers (settings, SQLite) make there afterwards; nothing else.
#include "CoreFixture.h"

#include "core/PrivateData.h"

#include <QSqlDatabase>
#include <QSqlQuery>

#include <sys/stat.h>

namespace {

// Checks the permission bits of real files and folders before and after MakeProgramDataPrivate.
// WriteWithMode lays out files with chosen bits, and ModeOf reads bits back with lstat, which
// looks at a link itself and not at its target. The fixture sets a known creation mask, because
// the expected bits of newly made files depend on it.
mode_t ModeOf(const QString& path) {
    struct stat info {};
    EXPECT_EQ(lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode & 07777;
}

// The mode is set by chmod after writing, because the mode given at creation is cut by the
// process's mask and chmod's is not.
void WriteWithMode(const QString& path, mode_t mode) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("data");
    file.close();
    ASSERT_EQ(chmod(QFile::encodeName(path).constData(), mode), 0);
}

class PrivateDataTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // The mask belongs to the whole process, so it is set to 022 for the expected 0755 and
        // 0644, and the old one is put back in TearDown.
        userMask_ = umask(022);
    }
    void TearDown() override {
        umask(userMask_);
        CoreFixture::TearDown();
    }
    mode_t userMask_ = 022;
};

TEST_F(PrivateDataTest, WhatAnEarlierVersionLeftBecomesTheUsersAloneLinksUntouched) {
    const QString data = appData();
    const QString outside = QDir::homePath() + "/shared.txt";
    WriteWithMode(outside, 0644);
    WriteWithMode(data + "/preferences.ini", 0644);
    WriteWithMode(data + "/u42/data/task_record.db", 0664);
    // An executable keeps its owner's bits and loses the others: 0755 becomes 0700, just as 0664
    // becomes 0600.
    WriteWithMode(data + "/u42/logs/run.sh", 0755);
    ASSERT_EQ(chmod(QFile::encodeName(data + "/u42").constData(), 0755), 0);
    // chmod follows links, so a walk that changed every name it found would also change this
    // outside file and, through the next link, the home folder. Both are checked below.
    ASSERT_TRUE(QFile::link(outside, data + "/link.txt"));
    ASSERT_TRUE(QFile::link(QDir::homePath(), data + "/home"));
    ASSERT_EQ(chmod(QFile::encodeName(QDir::homePath()).constData(), 0755), 0);

    ASSERT_TRUE(MakeProgramDataPrivate(data));

    struct Case {
        QString path;
        mode_t mode;
    };
    const Case cases[] = {
        {data, 0700},
        {data + "/u42", 0700},
        {data + "/u42/data", 0700},
        {data + "/preferences.ini", 0600},
        {data + "/u42/data/task_record.db", 0600},
        {data + "/u42/logs/run.sh", 0700},
        {outside, 0644},
        {QDir::homePath(), 0755},
    };
    for (const Case& c : cases) EXPECT_EQ(ModeOf(c.path), c.mode) << c.path.toStdString();
}

TEST_F(PrivateDataTest, TheWritersThatComeAfterMakePrivateFilesAndFolders) {
    const QString data = appData();
    // Called before anything is written. The files below get their private modes without a second
    // call.
    ASSERT_TRUE(MakeProgramDataPrivate(data));

    NorixCore core("KEY", 1);
    ASSERT_EQ(core.SetLogLevel(1), 0);
    const QString store = data + "/u42/data";
    ASSERT_TRUE(QDir().mkpath(store));
    {
        // The query and the connection object must be gone before removeDatabase, so they live in
        // a block of their own. Qt otherwise warns that the connection is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "private-data-test");
        db.setDatabaseName(store + "/task_record.db");
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec("CREATE TABLE t (path TEXT)"));
        ASSERT_TRUE(query.exec("INSERT INTO t VALUES ('/home/u/secret plan.txt')"));
        db.close();
    }
    QSqlDatabase::removeDatabase("private-data-test");

    for (const QString& folder : {data + "/u42", store}) {
        EXPECT_EQ(ModeOf(folder), 0700u) << folder.toStdString();
    }
    // SQLite and the settings code create these files themselves, and nothing in the test sets
    // their modes.
    for (const QString& file : {preferencesFilePath(), store + "/task_record.db"}) {
        EXPECT_EQ(ModeOf(file), 0600u) << file.toStdString();
    }

    // Elsewhere the user's creation mask still holds.
    const QString outside = QDir::homePath() + "/Downloads/report.txt";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(outside).path()));
    QFile report(outside);
    ASSERT_TRUE(report.open(QIODevice::WriteOnly));
    report.close();
    EXPECT_EQ(ModeOf(QFileInfo(outside).path()), 0755u);
    EXPECT_EQ(ModeOf(outside), 0644u);
}

}  // namespace
