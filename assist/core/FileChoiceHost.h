// What file choice needs of the rest of the core: the session's guard and its watcher of
// the front folder, and a way to have a dialog opened on the GUI thread.
#pragma once

#include "core/SessionUse.h"

class FileChoiceHost {
public:
    virtual ~FileChoiceHost() = default;
    virtual SessionUse UseSession() = 0;
    // Has AnswerSelection(folder) run on the GUI thread later; returns at once.
    virtual void RequestSelection(bool folder) = 0;
};
