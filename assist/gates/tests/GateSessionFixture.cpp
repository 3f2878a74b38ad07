/*
 * Builds one user session in layers: SetUp starts the server, core and store, AddGate fills the
 * store, and StartEngine sets the workers going on the gates added so far. Upload signals from the
 * core end in OnUploadOutcome, which updates the gate's rows and the finished_ list that the waits
 * look at. Progress is awaited through WaitFor, which keeps the event loop running and fails once
 * the session has closed. Results are read straight from the SQLite files of the server and the
 * gate, not through the store under test.
 */
#include "GateSessionFixture.h"

#include <QDir>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest/QTest>

namespace gatetest {

namespace {

constexpr int kEngineTimerMs = 20;
constexpr int kUploading = 1;
constexpr int kUploaded = 2;

}  // namespace

// The members clock_ and scopedClock_ exist before this body runs, and the core and engine are
// made only later, so they start with the short timer and the still clock.
GateSessionFixture::GateSessionFixture() {
    clock_.setTimerMs(kEngineTimerMs);
    clock_.setStill(true);
}

GateSessionFixture::~GateSessionFixture() {
    // The controller's order: watcher, synchroniser, sender, store, messenger.
    watcher_.reset();
    sync_.reset();
    sender_.reset();
    store_.reset();
    messenger_.reset();
    // A SetUp that stopped early leaves some of these pointers null. Resetting a null pointer does
    // nothing, but the call on the core needs this check.
    if (core_) {
        core_->CloseActiveApp(0);
    }
    core_.reset();
    // The setting is static and outlives the core, so it is put back for the next case in the same
    // process.
    NorixCore::SetOutNetwork(false);
}

void GateSessionFixture::SetUp() {
    NorixCore::SetOutNetwork(false);
    // Cases run in one process share its HOME. Each starts without the program data of an
    // earlier one, whose unfinished tasks the core would restore against this case's server.
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    server_ = std::make_unique<nrx::test::DevServerProcess>();
    core_ = std::make_unique<NorixCore>("KEY", 1);
    // The spy is attached before ActiveApp, as the signal may already come during that call. For
    // the same reason the count is checked before waiting: wait() looks only for a further signal.
    QSignalSpy active(core_.get(), &NorixCore::sig_usrActiveApp);
    QString version;
    QString key;
    int tasks = 0;
    ASSERT_EQ(core_->ActiveApp(0, "127.0.0.1", server_->RestPort(), "demo-token", 0, 0, version,
                               key, tasks),
              0);
    ASSERT_TRUE(active.count() == 1 || active.wait(10000));
    userId_ = active.at(0).at(0).toString();
    QObject::connect(core_.get(), &NorixCore::sig_usrCloseActiveApp, core_.get(),
                     [this] { sessionClosed_ = true; });

    // The core made the user's data folder, where the store keeps tg_record.db.
    store_ = std::make_unique<DataManager>(core_.get());
    QList<TGRecord> records;
    QList<TGFile> files;
    ASSERT_TRUE(store_->LoadUsrTGData(userId_, records, files));
    calls_ = std::make_unique<CoreGateUploadCalls>(core_.get());

    // With the store as context, the lambdas run in the store's thread and the connections end
    // with the store. No outcome can then reach OnUploadOutcome after store_ is gone.
    QObject::connect(
        core_.get(), &NorixCore::sig_tgFile_uploadStart, store_.get(),
        [this](QString tgPath, QString fileId) { OnUploadOutcome(tgPath, fileId, kUploading); });
    QObject::connect(
        core_.get(), &NorixCore::sig_tgFile_uploadFinish, store_.get(),
        [this](QString tgPath, QString fileId) { OnUploadOutcome(tgPath, fileId, kUploaded); });
}

// Replaces the sample's package size, so a test can decide how files are split, and drops its
// receivers. Call it before StartEngine, which goes through gates_ once and does not see gates
// added later.
QString GateSessionFixture::AddGate(const QString& name, quint64 pkgSize) {
    TGBase base = SampleBase(dir_.path() + "/" + name, userId_);
    base.pkgSize = pkgSize;
    base.receiverIDs.clear();
    MakeGateFolder(base);
    EXPECT_TRUE(store_->AppendDispatchGate(base, 0, 1));
    gates_.append(base.tgPath);
    return base.tgPath;
}

void GateSessionFixture::StartEngine() {
    messenger_ = std::make_unique<FileAutoOverlayIcon>();
    sender_ = std::make_unique<FileAutoSend>(store_.get(), calls_.get());
    sync_ = std::make_unique<FileAutoSync>(store_.get());
    watcher_ = std::make_unique<FileAutoWatch>(store_.get());
    for (const QString& tgPath : gates_) {
        messenger_->RegisterPath(tgPath);
    }
    store_->AddWatchFiles(gates_);
    // Marking each gate as changed brings in the files that were there before the watcher started.
    store_->AddChangedDirs(gates_);
}

void GateSessionFixture::OnUploadOutcome(const QString& tgPath, const QString& fileId, int state) {
    QList<TGFile> rows;
    store_->SearchLocalTGFile(tgPath, fileId, rows);
    for (TGFile& row : rows) {
        row.tgfstate = state;
        if (state == kUploaded) {
            finished_.append(row.tgfpath_Abs);
        }
        // A test may have ended the messenger to read what the companion got.
        if (messenger_ && state == kUploaded) {
            messenger_->OverlayFileSuccessIcon(row.tgfpath_Abs);
        } else if (messenger_) {
            messenger_->OverlayFileSendingIcon(row.tgfpath_Abs);
        }
    }
    store_->UpdateLocalTGFile(tgPath, rows);
    // The request for the next package comes after the rows are stored, so whoever answers it
    // already finds these files in state 2.
    if (state == kUploaded) {
        emit store_->req_autoSendNextPackage();
    }
}

bool GateSessionFixture::WaitForFinished(int count, int timeoutMs) {
    // Counts files, not packages: a package of three files adds three. Several can finish between
    // two checks, hence "at least".
    return WaitFor([&] { return finished_.size() >= count; }, timeoutMs);
}

bool GateSessionFixture::QueueIsEmpty(const QString& tgPath) {
    // Stays false when the store does not know the gate, so a wrong path cannot pass for an
    // emptied queue.
    bool empty = false;
    store_->EditGateQueue(tgPath, [&](const RealTimeGate&, QList<DispatchLiveFile>& live) {
        empty = live.isEmpty();
    });
    return empty;
}

bool GateSessionFixture::NothingLeftToSend(const QString& tgPath) {
    // The last batch leaves the queue once its package is recorded.
    if (!WaitFor([&] { return QueueIsEmpty(tgPath); })) {
        return false;
    }
    // The changed-folder queue holds a path once: seen empty, it was taken by a pass.
    store_->AddChangedDir(tgPath);
    // The changed-folder queue is shared by all gates, so this waits until the other gates'
    // folders are taken as well. The last check then catches entries which that extra pass has
    // queued.
    return WaitFor([&] { return store_->GetFrontChangedDir().isEmpty(); }) && QueueIsEmpty(tgPath);
}

bool GateSessionFixture::WaitFor(const std::function<bool()>& done, int timeoutMs) {
    // A closed session ends the wait at once instead of using up the timeout. It is tested first
    // afterwards, so closing counts as a failure even if the condition was met too.
    const bool ended = QTest::qWaitFor([&] { return sessionClosed_ || done(); }, timeoutMs);
    if (sessionClosed_) {
        ADD_FAILURE() << "the core closed the session under the test";
        return false;
    }
    return ended;
}

QString GateSessionFixture::ServerDb() const {
    return QString::fromStdString(server_->DataDir()) + "/state.db";
}

QStringList GateSessionFixture::ServerFiles(const QString& tgPath) const {
    QStringList files;
    for (const QString& line :
         Column(ServerDb(), "select abs_path||':p'||package from files where type=1 order by id")) {
        // The added slash keeps a gate /t/g from taking the files of /t/g2. A row "/t/g/a.txt:p7"
        // becomes "a.txt:p7".
        if (line.startsWith(tgPath + "/")) {
            files.append(line.mid(tgPath.size() + 1));
        }
    }
    return files;
}

QByteArray GateSessionFixture::ServerBytes(const QString& path) const {
    QString quoted = path;
    // A single quote inside an SQL text is written twice, so the path it's.txt goes in as
    // it''s.txt.
    quoted.replace("'", "''");
    const QStringList rows =
        Column(ServerDb(), "select id from files where abs_path='" + quoted + "'");
    // No record and several records for the path both give empty bytes, so a file recorded twice
    // does not pass as delivered.
    return rows.size() == 1 ? ReadAll(QString::fromStdString(server_->DataDir()) + "/files/" +
                                      rows.first() + ".bin")
                            : QByteArray();
}

QStringList GateSessionFixture::GateRows(const QString& tgPath) const {
    QStringList rows;
    for (const QString& line :
         Column(tgPath + "/.tg/tgfile.db",
                "select tgfpath_Abs||':'||tgftype||':'||tgfsize||':'||tgfstate from tg_file order "
                "by tgfpath_Abs")) {
        // A finished file of 3 bytes reads "a.txt:1:3:2". No prefix check is made, as the rows
        // come from the gate's own database and are taken to lie below it.
        rows.append(line.mid(tgPath.size() + 1));
    }
    return rows;
}

}  // namespace gatetest
