#include "CoreBench.h"

#include "core/NorixCore.h"

bool ParseNamedOptions(int argc, char** argv,
                       const std::map<std::string, std::function<void(const char*)>>& setters) {
    if (argc % 2 != 1) return false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const auto setter = setters.find(argv[i]);
        if (setter == setters.end()) return false;
        setter->second(argv[i + 1]);
    }
    return true;
}

int SignIn(NorixCore& core, int port, const QString& token) {
    QString version, key;
    int tasks = 0;
    return core.ActiveApp(0, "127.0.0.1", port, token, 0, 0, version, key, tasks);
}
