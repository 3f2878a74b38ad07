// One user session's gate engine: the icon messenger, the gate store, and the sender,
// synchroniser and watcher working on that store, made together on the controller's thread and
// ended together there. The end waits a bounded time: when a thread of the engine has not
// ended then (stuck in a system call on a gate's disk that does not answer), the whole engine,
// which that thread may still use, is left behind with it for the rest of the process.
#pragma once

#include <QDeadlineTimer>

#include <memory>

class DataManager;
class FileAutoOverlayIcon;
class FileAutoSend;
class FileAutoSync;
class FileAutoWatch;

struct GateEngine {
    // Destroyed in the reverse order: the threads that use the store before it.
    std::unique_ptr<FileAutoOverlayIcon> icons;
    std::unique_ptr<DataManager> store;
    std::unique_ptr<FileAutoSend> sender;
    std::unique_ptr<FileAutoSync> sync;
    std::unique_ptr<FileAutoWatch> watcher;

    GateEngine();
    ~GateEngine();
    GateEngine(const GateEngine&) = delete;
    GateEngine& operator=(const GateEngine&) = delete;

    // Asks every thread to end, waits for them and then for the store's databases until
    // `deadline`, and frees the engine; when something has not ended by then, keeps the engine
    // for the rest of the process instead (LeftBehind.h) and answers false. On the thread that
    // made the engine.
    static bool End(std::unique_ptr<GateEngine> engine, QDeadlineTimer deadline);
};
