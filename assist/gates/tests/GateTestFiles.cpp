/*
 * Makes the files, gate definitions and data folders the gate tests start from, and reads back
 * what the code under test left on disk. The makers return nothing because the fatal gtest checks
 * they use need a void function; such a failure ends only the helper, and the calling test runs
 * on. The readers return empty values for what is not there.
 */
#include "GateTestFiles.h"

#include "gates/DataManager.h"
#include "gates/TGBaseFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QVariant>

#include <gtest/gtest.h>

namespace gatetest {

void MakeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    // An existing file is replaced, which tests use to make a file grow or shrink under the same
    // path.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

void MakeDir(const QString& path) {
    ASSERT_TRUE(QDir().mkpath(path)) << path.toStdString();
}

void WritePiece(const QString& path, qint64 offset, const QByteArray& bytes, int stamp) {
    QFile file(path);
    // ReadWrite keeps the bytes already in the file. WriteOnly alone would empty it, and the piece
    // would no longer continue earlier ones.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite)) << path.toStdString();
    ASSERT_TRUE(file.seek(offset));
    ASSERT_EQ(file.write(bytes), bytes.size());
    // QFile buffers the write; flushed only at close, it would stamp the file with the time
    // of the close instead of the one set here.
    ASSERT_TRUE(file.flush());
    // Stamps lie a whole second apart: stamp 3 gives 1600000003000 ms.
    ASSERT_TRUE(file.setFileTime(QDateTime::fromMSecsSinceEpoch(1600000000000 + stamp * 1000ll),
                                 QFileDevice::FileModificationTime));
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    // A missing file and an empty one both give an empty array, so an empty result does not prove
    // that the file exists.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TGBase SampleBase(const QString& tgPath, const QString& owner) {
    TGBase base;
    base.tgPath = tgPath;
    base.tgName = "gate " + QFileInfo(tgPath).fileName();
    base.createTime = 1700000000;
    base.pkgSize = 524288000;
    base.notes = "automatic upload";
    base.projectID = "project-1";
    base.ownerID = owner;
    base.receiverIDs = QStringList{"r1", "r2"};
    base.fileSortType = 0;
    base.depth = 3;
    base.isShowHiddenFile = 0;
    base.uploadedOption = 0;
    return base;
}

void MakeGateFolder(const TGBase& base) {
    MakeDir(base.tgPath + "/.tg");
    ASSERT_TRUE(WriteTGBaseFile(base.tgPath, base));
}

void MakeFreshUserFolder(const QString& userID) {
    QDir folder = QFileInfo(DataManager::TGRecordDbPath(userID)).absoluteDir();
    // Everything in the folder of the user's database goes, not just the database, so nothing
    // there may still be in use.
    folder.removeRecursively();
    MakeDir(folder.path());
}

QString GateLog(const QString& tgPath) {
    QString all;
    const QDir logs(tgPath + "/.tg/tglog");
    // The files are named by date, year first, so the order by name is also the order in time.
    for (const QString& name : logs.entryList(QDir::Files, QDir::Name)) {
        all += QString::fromUtf8(ReadAll(logs.filePath(name)));
    }
    return all;
}

QSqlDatabase OpenForCheck(const QString& dbPath) {
    const QString name = "check:" + dbPath;
    // Qt keeps connections by name for the whole process. One name per database path lets later
    // checks reuse the connection instead of replacing one that is still registered.
    QSqlDatabase db = QSqlDatabase::contains(name) ? QSqlDatabase::database(name)
                                                   : QSqlDatabase::addDatabase("QSQLITE", name);
    db.setDatabaseName(dbPath);
    db.open();
    return db;
}

QStringList Column(const QString& dbPath, const QString& sql) {
    QStringList values;
    QSqlDatabase db = OpenForCheck(dbPath);
    QSqlQuery query(db);
    // A failed query is reported as a test failure and gives an empty list. The function returns a
    // value, so a fatal check cannot be used here.
    EXPECT_TRUE(query.exec(sql)) << sql.toStdString();
    while (query.next()) {
        values.append(query.value(0).toString());
    }
    return values;
}

}  // namespace gatetest
