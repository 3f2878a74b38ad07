// Waiting in the shell's window tests: the event loop runs until a condition holds, a page
// has loaded or a script has answered. Each wait gives up after `timeoutMs` (a safety net
// for a hung page, not a measure of speed).
#pragma once

#include <QString>
#include <QVariant>

#include <functional>

class QWebEnginePage;

namespace nrx::test {

constexpr int kWebTimeoutMs = 20000;

// True once `condition` holds; false when the time ran out first.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = kWebTimeoutMs);
// The load result of the next load the page finishes; false also when none finished in time.
bool WaitForLoad(QWebEnginePage* page, int timeoutMs = kWebTimeoutMs);
// The script's result in the page's main world; an invalid value when none came in time.
QVariant RunScript(QWebEnginePage* page, const QString& script, int timeoutMs = kWebTimeoutMs);

}  // namespace nrx::test
