// main() of the desktop program's GoogleTest binaries: a QCoreApplication for event loops and
// queued signals, Qt's test locations, and a private HOME so no test sees the user's files
// or another test's; the temporary folder lies inside it. Each case gets a HOME of its own, made
// as it starts, also when one process runs many (--gtest_shuffle, --gtest_repeat; CTest runs
// each case in a process of its own).
//
// Built with NRX_QT_TEST_WIDGETS it makes a QApplication on a private X server (Xvfb) instead,
// for the shell's window and web view tests; listing the tests starts neither. A module may
// build it with NRX_QT_TEST_APPLICATION naming its own QApplication class and
// NRX_QT_TEST_APPLICATION_HEADER the header that declares it. Built with
// NRX_QT_TEST_SILENT_RESOLVER, the process first enters namespaces of its own whose name
// resolver answers nothing (SilentResolver.h; the cases skip where it cannot).
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <utility>

#ifdef NRX_QT_TEST_SILENT_RESOLVER
#include "SilentResolver.h"
#endif

#ifdef NRX_QT_TEST_WIDGETS
#include <QApplication>

#include "ChildProcess.h"
#ifdef NRX_QT_TEST_APPLICATION_HEADER
#include NRX_QT_TEST_APPLICATION_HEADER
#endif
#ifndef NRX_QT_TEST_APPLICATION
#define NRX_QT_TEST_APPLICATION QApplication
#endif
#endif

namespace {

bool ListsTestsOnly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
    }
    return false;
}

#ifdef NRX_QT_TEST_WIDGETS
// A private X server for this process; it ends when the process's connection to it closes,
// also when the process dies.
std::unique_ptr<nrx::test::ChildProcess> StartPrivateDisplay() {
    const QString program = QStandardPaths::findExecutable("Xvfb");
    if (program.isEmpty()) return nullptr;
    auto server = std::make_unique<nrx::test::ChildProcess>(
        std::vector<std::string>{program.toStdString(), "-displayfd", "1", "-screen", "0",
                                 "1600x1000x24", "-nolisten", "tcp", "-terminate"});
    std::string display;
    if (!server->ReadLine(&display) || display.empty()) return nullptr;
    qputenv("DISPLAY", (":" + display).c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
    // The web engine's sandbox refuses to run as root.
    if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    return server;
}
#endif

// HOME, the XDG folders and the temporary folder inside `home`.
void UseHome(const QString& home) {
    qputenv("HOME", home.toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home + "/.config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home + "/.local/share").toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (home + "/.cache").toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", home.toLocal8Bit());
    // The temporary location too, so per-user temporary folders of parallel cases never meet.
    const QString temp = home + "/tmp";
    QDir().mkpath(temp);
    qputenv("TMPDIR", temp.toLocal8Bit());
}

// Each case in a new folder below the process's HOME, which the suites' own set-up and what
// the process starts before its cases keep. The folders go with the process's: what a case
// started may still hold a path in its own.
class HomePerCase : public ::testing::EmptyTestEventListener {
public:
    explicit HomePerCase(QString root) : root_(std::move(root)) {}

    void OnTestStart(const ::testing::TestInfo&) override {
        QTemporaryDir home(root_ + "/case-XXXXXX");
        home.setAutoRemove(false);
        UseHome(home.path());
    }
    void OnTestEnd(const ::testing::TestInfo&) override { UseHome(root_); }

private:
    const QString root_;
};

}  // namespace

int main(int argc, char** argv) {
    if (ListsTestsOnly(argc, argv)) {
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
#ifdef NRX_QT_TEST_SILENT_RESOLVER
    // Before any thread exists, which would keep the process out of a mount namespace.
    nrx::test::EnterSilentResolver();
#endif
    QTemporaryDir home(QDir::tempPath() + "/nrx-home-XXXXXX");
    if (!home.isValid()) {
        return 2;
    }
    UseHome(home.path());
    QStandardPaths::setTestModeEnabled(true);
#ifdef NRX_QT_TEST_WIDGETS
    auto display = StartPrivateDisplay();
    if (!display) return 3;
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    NRX_QT_TEST_APPLICATION app(argc, argv);
#else
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QCoreApplication app(argc, argv);
#endif
    QCoreApplication::setOrganizationName("NorixTest");
    QCoreApplication::setApplicationName("NorixAssistTest");
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new HomePerCase(home.path()));
    return RUN_ALL_TESTS();
}
