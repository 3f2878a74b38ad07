#include "PageDriver.h"

namespace nrx::test {

bool PageDriver::WaitUntil(const QString& script, int seconds, const QJsonArray& arguments) {
    const QString pause = "setTimeout(arguments[arguments.length - 1], 100);";
    for (int attempt = 0; attempt < seconds * 10; ++attempt) {
        if (Run(script, arguments).toBool()) return true;
        RunAsync(pause);
    }
    return false;
}

}  // namespace nrx::test
