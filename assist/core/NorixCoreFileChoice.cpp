// File and folder choosing for the web page; the dialogs come from the shell.
#include "core/NorixCore.h"

void NorixCore::onSelectedFiles() {}

void NorixCore::onSelectedFolder() {}
