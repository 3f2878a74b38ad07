#include "program_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdlib>

#include "fuzz_support.h"

namespace {

QString g_home;

void Silent(QtMsgType, const QMessageLogContext&, const QString&) {}

void SetVariable(const char* name, const QString& value) {
    QDir().mkpath(value);
    FUZZ_CHECK(setenv(name, QFile::encodeName(value).constData(), 1) == 0);
}

}  // namespace

void StartProgramApplication() {
    const QString root = QString::fromStdString(ScratchFolder::Get().path()) + "/program";
    g_home = root + "/home";
    SetVariable("HOME", g_home);
    SetVariable("XDG_DATA_HOME", g_home + "/.local/share");
    SetVariable("XDG_CONFIG_HOME", g_home + "/.config");
    SetVariable("XDG_CACHE_HOME", g_home + "/.cache");
    SetVariable("PATH", root + "/no-programs");
    qInstallMessageHandler(&Silent);
    static int argc = 1;
    static char name[] = "NorixAssist";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    QCoreApplication::setApplicationName("NorixAssist");
}

QString ProgramHome() {
    return g_home;
}

void PutProgramFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_CHECK(file.write(bytes) == bytes.size());
}
