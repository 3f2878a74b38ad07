#include "DialogWait.h"

#include <QDesktopServices>
#include <QElapsedTimer>

#include "WebWait.h"
#include "XDisplay.h"

namespace nrx::test {

UrlRecorder::UrlRecorder(const QStringList& schemes) : schemes_(schemes) {
    for (const QString& scheme : schemes_) QDesktopServices::setUrlHandler(scheme, this, "open");
}

UrlRecorder::~UrlRecorder() {
    for (const QString& scheme : schemes_) QDesktopServices::unsetUrlHandler(scheme);
}

QPoint CentredOver(const QWidget* dialog, const QWidget* window) {
    const QRect area = window->geometry();
    return QPoint(area.left() + area.width() / 2 - dialog->width() / 2,
                  area.top() + area.height() / 2 - dialog->height() / 2 - 30);
}

bool BelongsTo(QWidget* dialog, QWidget* window) {
    return XDisplay().TransientFor(dialog->winId()) == window->winId();
}

bool StaysAboveWhenActivated(QWidget* dialog, QWidget* window) {
    window->raise();
    window->activateWindow();
    // The window manager raises the window and then restacks its transient dialog above it, in
    // separate requests, and Qt may learn of the activation before either: a busy (or
    // sanitized) run can see the old stack, then the window over the dialog, then the new
    // stack. Only a dialog seen above for a while counts; one left below never is.
    const int timeoutMs = 5000;
    const qint64 settledMs = 300;
    WaitUntil([&] { return QApplication::activeWindow() == window; }, timeoutMs);
    XDisplay display;
    QElapsedTimer above;
    bool settled = false;
    WaitUntil(
        [&] {
            if (settled) return true;
            if (!display.IsAbove(dialog->winId(), window->winId())) {
                above.invalidate();
                return false;
            }
            if (!above.isValid()) above.start();
            settled = above.elapsed() >= settledMs;
            return settled;
        },
        timeoutMs);
    return settled;
}

}  // namespace nrx::test
