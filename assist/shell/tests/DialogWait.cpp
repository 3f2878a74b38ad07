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
    // The window manager has restacked once it made the window active (or, keeping the
    // dialog in front, the dialog).
    const int settleMs = 5000;
    WaitUntil([&] { return QApplication::activeWindow() == window; }, settleMs);
    return XDisplay().IsAbove(dialog->winId(), window->winId());
}

}  // namespace nrx::test
