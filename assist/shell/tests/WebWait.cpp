/*
 * Runs a local event loop until a condition holds or time runs out, so signals and web engine
 * callbacks still arrive while a test waits. Page loads and scripts are waited for the same way:
 * their callback sets a flag, and WaitUntil polls it.
 */
#include "WebWait.h"

#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>

#include <memory>

namespace nrx::test {

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(timeoutMs);
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (condition()) loop.quit();
    });
    check.start(5);
    // A condition that already holds skips the loop. It is asked again afterwards, so one that
    // came true right at the deadline still counts.
    if (!condition()) loop.exec();
    return condition();
}

bool WaitForLoad(QWebEnginePage* page, int timeoutMs) {
    bool done = false;
    bool ok = false;
    auto connection = QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool result) {
        ok = result;
        done = true;
    });
    WaitUntil([&] { return done; }, timeoutMs);
    // The slot writes into this function's locals and must not outlive them.
    QObject::disconnect(connection);
    return done && ok;
}

QVariant RunScript(QWebEnginePage* page, const QString& script, int timeoutMs) {
    // The callback may come after a time-out; it then writes into a value nobody reads.
    auto result = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
    page->runJavaScript(script, [result](const QVariant& value) {
        result->second = value;
        result->first = true;
    });
    WaitUntil([&] { return result->first; }, timeoutMs);
    return result->first ? result->second : QVariant();
}

}  // namespace nrx::test
