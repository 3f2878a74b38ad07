#include "DialogWait.h"

#include <QDesktopServices>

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
    // The window manager restacks the transient dialog after it made the window active, and
    // Qt may learn of the activation first: a busy (or sanitized) run sees the stack between
    // the two. A dialog left below stays below, so waiting still catches it.
    const int settleMs = 5000;
    WaitUntil([&] { return QApplication::activeWindow() == window; }, settleMs);
    XDisplay display;
    return WaitUntil([&] { return display.IsAbove(dialog->winId(), window->winId()); }, settleMs);
}

}  // namespace nrx::test
