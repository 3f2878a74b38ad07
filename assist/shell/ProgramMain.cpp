// NorixAssist: the desktop program, loaded and run by its launcher (main.c). It makes sure it
// is the user's only instance, builds the application, the main window and the login window,
// has the main window create the core and the local API server, and runs the event loop until
// the exit path quits it; then the core goes.
#include <QClipboard>
#include <QGuiApplication>
#include <QStandardPaths>

#include <cstdio>

#include <unistd.h>

#include "base/HeapSettings.h"
#include "base/LeftBehind.h"
#include "core/PrivateData.h"
#include "shell/CApplication.h"
#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"
#include "shell/EarlierInstanceNotice.h"
#include "shell/ExitSignals.h"
#include "shell/InstanceLockFolder.h"
#include "shell/ProgramFont.h"
#include "shell/ShellGlobals.h"
#include "shell/SingleInstance.h"

namespace {

int g_exitStatus = 0;
// Whether the program held the clipboard when its event loop ended (asked then: the
// application's end deletes the clipboard object before the post routines run).
bool g_holdsClipboard = false;

// Qt runs the post routines at the application's end, the latest added first: added before
// the web engine adds its own (at its first page), this one runs once the web engine has
// written its profile and ended its browser threads. What the application's end does after
// it (the windowing system's connection, OpenGL and the plugins unloaded, memory freed) only
// gives back what the system takes back anyway, and took a tenth to a third of a second; the
// OpenGL driver's shader cache may miss the shaders it had not yet written. What the user
// copied (the machine code, a page's text) is handed to the clipboard manager only when the
// windowing system's connection goes: while the program holds the clipboard, the application's
// end runs to its end, or the copy would be lost with the process.
void EndOnceWebEngineEnded() {
    if (g_holdsClipboard) return;
    fflush(nullptr);
    _exit(g_exitStatus);
}

// The program up to its application's end; its exit status.
int RunProgram(int argc, char** argv) {
    // Until the event loop runs, SIGTERM, SIGINT and SIGHUP end the program at once (the
    // launcher made them do so already).
    ExitSignals::EndProcessUntilLoopRuns();
    SetHeapToGiveMemoryBack();
    // The web engine shares OpenGL contexts with the widgets; set before the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    CApplication app(argc, argv);
    // Before anything writes there; the folder's name needs the application's name.
    MakeProgramDataPrivate(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    app.setQuitOnLastWindowClosed(false);
    SingleInstance instance(InstanceLockFolder());
    if (!instance.claim()) {
        if (!instance.askFirstForward()) return TellEarlierStillEnding(app, instance.holder());
        printf("NorixAssist already runs for this user: its window was brought forward\n");
        fflush(stdout);
        return 0;
    }
    ExitSignals exitSignals;
    SetProgramFont();
    qAddPostRoutine(EndOnceWebEngineEnded);

    g_mw = new CMainWindow;
    g_mw->handle_addSetAsideFiles(instance.TakeSetAsideFiles());
    g_mw->handle_setLoginUI(new CLoginUI);
    g_mw->handle_createMainWindow();
    g_mw->slot_switch_language(g_mw->language());
    g_mw->handle_createNorixCore();
    QObject::connect(&instance, &SingleInstance::forwardRequested, g_mw,
                     &CMainWindow::slot_bringToFront);
    // The exit's waits begin on the signal's own thread, the exit path on the GUI thread.
    QObject::connect(
        &exitSignals, &ExitSignals::received, g_mw, [] { g_mw->handle_beginExitWaits(); },
        Qt::DirectConnection);
    QObject::connect(&exitSignals, &ExitSignals::received, g_mw, &CMainWindow::slot_exitOnSignal);
    g_mw->handle_show(&app);
    const int result = app.exec();
    g_exitStatus = result;
    g_holdsClipboard = QGuiApplication::clipboard()->ownsClipboard();
    // Only now: the exit may have run inside a dialog whose caller still used the core.
    g_mw->handle_deleteNorixCore();
    ExitSignals::IgnoreFromNow();
    if (ThreadsWereLeftBehind()) {
        // Such a thread may come back from its system call at any moment: the clean-up of the
        // application, of the libraries and of static objects, which it could run into, is
        // not run.
        fflush(nullptr);
        _exit(result);
    }
    return result;
}

}  // namespace

// The launcher's call; the program's exit status.
extern "C" __attribute__((visibility("default"))) int NorixAssistMain(int argc, char** argv) {
    const int result = RunProgram(argc, argv);
    // Everything the program keeps is written once its application has ended (the web
    // engine writes its profile then). The libraries' and static objects' clean-up that a
    // return would run next only frees what the system takes back anyway, and took half a
    // second and more of the exit on a busy machine.
    fflush(nullptr);
    _exit(result);
}
