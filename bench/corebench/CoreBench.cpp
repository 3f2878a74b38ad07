#include "CoreBench.h"

#include "core/NorixCore.h"

int SignIn(NorixCore& core, int port, const QString& token) {
    QString version, key;
    int tasks = 0;
    return core.ActiveApp(0, "127.0.0.1", port, token, 0, 0, version, key, tasks);
}
