#include "DialogWait.h"

#include <QDesktopServices>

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

}  // namespace nrx::test
