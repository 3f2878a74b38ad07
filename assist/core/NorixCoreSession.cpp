// The events kept for the web page: until they are kept, there is nothing to hand out.
#include "core/NorixCore.h"

void NorixCore::onPackageEvent(QString /*pkgID*/, QString /*projectID*/, int /*event*/,
                               int /*error*/) {}

void NorixCore::onTaskEvent(QString /*taskID*/, int /*paramint*/, int /*event*/, int /*error*/) {}
