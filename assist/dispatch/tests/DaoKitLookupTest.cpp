// The location of a received file, read from a file_record.db that the real kit wrote while
// it received the file from the development server.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "FileBytes.h"
#include "KitServerSession.h"
#include "dispatch/NorixDao.h"

// Runs one file through package, upload and download on a single session, asking the dao for its
// location before and after.
TEST(DaoKitLookup, FindsTheFileTheKitReceived) {
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    KitServerSession kit(folder);
    ASSERT_TRUE(kit.ok());
    const std::string source = folder + "/report.bin";
    ASSERT_TRUE(WriteSeededFile(source, 50000, 7));
    const std::vector<std::string> ids = kit.Package({source});
    ASSERT_EQ(ids.size(), 1u);
    const std::string& id = ids[0];

    // The second path is the kit's own record database, so the lookup reads rows that the kit
    // wrote rather than rows made up by the test.
    NorixDao dao(dir.path() + "/task_record.db", QString::fromStdString(kit.StorePath()));
    QString path;
    dao.SearchDispatchFile(QString::fromStdString(id), path);
    EXPECT_EQ(path, QString()) << "nothing received yet";

    // The download needs the file on the server, so the upload must be verified before the receive
    // call.
    ASSERT_EQ(NRXC_SendFile(kit.handle(), id.c_str(), 1), 0);
    ASSERT_TRUE(kit.WaitFileEvent(id, NRXEVT_UPLOAD_VERIFIED));
    const std::string downloads = folder + "/dl";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(downloads)));
    ASSERT_EQ(NRXC_ReceiveFile(kit.handle(), id.c_str(), downloads.c_str(), 1), 0);
    ASSERT_TRUE(kit.WaitFileEvent(id, NRXEVT_DOWNLOAD_VERIFIED));

    // The string was still empty after the first lookup, so a non-empty value can only come from
    // this one.
    dao.SearchDispatchFile(QString::fromStdString(id), path);
    ASSERT_FALSE(path.isEmpty());
    EXPECT_TRUE(nrx::test::SameBytes(nrx::test::ReadFileBytes(path.toStdString()),
                                     nrx::test::ReadFileBytes(source)));
}
