/*
 * Shuts the engine down in two phases: stop requests to the parts that exist, then waits that
 * share one deadline. The caller of End gives up ownership whatever the outcome.
 */
#include "gates/GateEngine.h"

#include "base/LeftBehind.h"
#include "gates/DataManager.h"
#include "gates/FileAutoOverlayIcon.h"
#include "gates/FileAutoSend.h"
#include "gates/FileAutoSync.h"
#include "gates/FileAutoWatch.h"

// Defined here, where the member types are complete, because unique_ptr needs that to delete them.
GateEngine::GateEngine() = default;

GateEngine::~GateEngine() = default;

bool GateEngine::End(std::unique_ptr<GateEngine> engine, QDeadlineTimer deadline) {
    if (!engine) {
        return true;
    }
    // All are asked at once, so that their waits overlap.
    if (engine->watcher) engine->watcher->RequestStop();
    if (engine->sync) engine->sync->RequestStop();
    if (engine->sender) engine->sender->RequestStop();
    if (engine->icons) engine->icons->RequestStop();
    // The deadline is a point in time, not a length: with 5 s to go and 4 s spent on the watcher,
    // the synchroniser gets 1 s. A failed wait skips the rest, so closing the databases is tried
    // only after the threads have ended.
    const bool ended = (!engine->watcher || engine->watcher->WaitWithin(deadline)) &&
                       (!engine->sync || engine->sync->wait(deadline)) &&
                       (!engine->sender || engine->sender->wait(deadline)) &&
                       (!engine->icons || engine->icons->wait(deadline)) &&
                       (!engine->store || engine->store->CloseDatabasesWithin(deadline));
    if (!ended) {
        KeepForLeftBehindThreads(std::shared_ptr<GateEngine>(engine.release()),
                                 "A thread of the transfer gates");
    }
    return ended;
}
