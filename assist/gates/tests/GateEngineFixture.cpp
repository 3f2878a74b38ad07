/*
 * Loads a fresh user into the store and lets the engine tests add gates, read a gate's queue and
 * fill it by hand. The user is loaded in SetUp, before a test body can call AddGate. Queue and
 * Enqueue both work inside EditGateQueue's callback, on the list it hands them.
 */
#include "GateEngineFixture.h"

#include "gates/DetachedCopy.h"

#include <QtTest/QTest>

namespace gatetest {

GateEngineFixture::GateEngineFixture() {
    clock_.setTimerMs(5);
}

void GateEngineFixture::SetUp() {
    MakeFreshUserFolder("u1");
    QList<TGRecord> records;
    QList<TGFile> files;
    ASSERT_TRUE(store_.LoadUsrTGData("u1", records, files));
}

QString GateEngineFixture::AddGate(const QString& name, quint64 pkgSize, int enable) {
    TGBase base = SampleBase(dir_.path() + "/" + name, "u1");
    base.pkgSize = pkgSize;
    MakeGateFolder(base);
    // EXPECT, because GoogleTest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(store_.AppendDispatchGate(base, 0, enable));
    return base.tgPath;
}

QStringList GateEngineFixture::Queue(const QString& tgPath) {
    QStringList entries;
    store_.EditGateQueue(tgPath, [&](const RealTimeGate&, QList<DispatchLiveFile>& live) {
        for (const DispatchLiveFile& entry : live) {
            // Cuts off the gate's path and the slash after it: /t/g/a.txt in the gate /t/g becomes
            // a.txt.
            entries.append(entry.filePath.mid(tgPath.size() + 1) + ":" +
                           QString::number(entry.type) + ":" + QString::number(entry.size));
        }
    });
    return entries;
}

void GateEngineFixture::Enqueue(const QString& tgPath, const QString& relativePath, int type,
                                quint64 size) {
    store_.EditGateQueue(tgPath, [&](const RealTimeGate&, QList<DispatchLiveFile>& live) {
        DispatchLiveFile entry;
        entry.filePath = tgPath + "/" + relativePath;
        entry.type = type;
        entry.size = size;
        entry.tgPath = tgPath;
        live.append(entry);
    });
}

bool GateEngineFixture::WaitFor(const std::function<bool()>& done, int timeoutMs) {
    return QTest::qWaitFor(done, timeoutMs);
}

}  // namespace gatetest
