/*
 * Checks the device id that getdeviceuuid derives from a machine id file: its form, that it stays
 * the same for the same file content, which file is used, and how it fits a short buffer. Each
 * test first points the lookup at files of its own, so the machine's real id plays no part.
 */
#include "core/DeviceIdentity.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class DeviceIdentityTest : public ::testing::Test {
protected:
    // The paths are global to the process, so the usual ones are put back for later tests.
    void TearDown() override { setMachineIdPaths({"/etc/machine-id", "/var/lib/dbus/machine-id"}); }
    QString machineIdFile(const QString& name, const QByteArray& id) {
        const QString path = folder.path() + "/" + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(id);
        return path;
    }
    // The buffer is filled with x first, so an id written without its terminator would show up as
    // trailing x characters.
    static QString uuid() {
        char buffer[256];
        memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(getdeviceuuid(buffer, sizeof(buffer)), 0);
        return QString::fromLatin1(buffer);
    }

    QTemporaryDir folder;
};

TEST_F(DeviceIdentityTest, IsAStableUpperCaseUuidThatHidesTheMachineId) {
    const QByteArray machineId = "0123456789abcdef0123456789abcdef\n";
    setMachineIdPaths({machineIdFile("machine-id", machineId)});
    const QString first = uuid();
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                   "[0-9A-F]{12}$")
                    .match(first)
                    .hasMatch())
        << first.toStdString();
    EXPECT_EQ(uuid(), first);
    // Half of the machine id, in the id's upper case and without dashes, must not appear in it.
    EXPECT_FALSE(QString(first).remove('-').contains("0123456789ABCDEF"));

    setMachineIdPaths({machineIdFile("other", "fedcba9876543210fedcba9876543210\n")});
    EXPECT_NE(uuid(), first);
}

TEST_F(DeviceIdentityTest, FallsBackToTheSecondFileAndIsEmptyWithoutEither) {
    const QString id = machineIdFile("dbus-id", "0123456789abcdef0123456789abcdef");
    setMachineIdPaths({id});
    const QString direct = uuid();
    setMachineIdPaths({folder.path() + "/missing", id});
    EXPECT_EQ(uuid(), direct);
    setMachineIdPaths({machineIdFile("empty", ""), id});
    EXPECT_EQ(uuid(), direct) << "an empty machine id counts as none";
    setMachineIdPaths({folder.path() + "/missing", folder.path() + "/gone"});
    EXPECT_EQ(uuid(), "");
}

TEST_F(DeviceIdentityTest, IsCutToTheCallersBuffer) {
    setMachineIdPaths({machineIdFile("machine-id", "0123456789abcdef0123456789abcdef")});
    const QString whole = uuid();
    char small[9];
    // Nine bytes hold eight characters and the terminator.
    getdeviceuuid(small, sizeof(small));
    EXPECT_EQ(QString::fromLatin1(small), whole.left(8));
}

TEST(OsIdentity, ReportsLinuxWithItsKernelRelease) {
    EXPECT_EQ(osType(), 0);
    EXPECT_TRUE(osDetail().startsWith("Linux"));
    EXPECT_GT(osDetail().size(), 5);
    EXPECT_FALSE(osDetail().contains(' '));
}

}  // namespace
