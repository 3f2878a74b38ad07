#include "shell/Notice.h"

#include <QEvent>
#include <QMessageBox>

namespace {

// Keeps a notice centred on the window it belongs to while it shows. At start-up the notice
// may show before the window manager has placed that window, which it then moves away from
// where the notice was centred; so does the user moving the window.
class CentredOnWindow : public QObject {
public:
    CentredOnWindow(QWidget* notice, QWidget* window)
        : QObject(notice), notice_(notice), window_(window) {
        window_->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (watched == window_ && notice_->isVisible() &&
            (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show)) {
            notice_->move(notice_->pos() + window_->geometry().center() -
                          notice_->geometry().center());
        }
        return false;
    }

private:
    QWidget* const notice_;
    QWidget* const window_;
};

}  // namespace

QWidget* ShowNotice(QWidget* parent, const QString& title, const QString& text,
                    const QString& name) {
    // The window manager keeps the notice above its window only when told which window that
    // is, and a window that was never shown has nothing to name yet.
    if (parent) parent->window()->winId();
    auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(name);
    box->setWindowModality(Qt::NonModal);
    if (parent) new CentredOnWindow(box, parent->window());
    box->show();
    return box;
}
