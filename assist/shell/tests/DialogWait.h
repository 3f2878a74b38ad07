// Driving the shell's modal dialogs in a test: a modal run is inspected from inside its own
// event loop, placements are checked, and the addresses the shell hands to the desktop's URL
// handlers are recorded instead of opened.
#pragma once

#include <QApplication>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>

namespace nrx::test {

// Takes the desktop's handlers of `schemes` for its life.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    explicit UrlRecorder(const QStringList& schemes);
    ~UrlRecorder() override;

    QList<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls << url; }

private:
    QStringList schemes_;
};

// Where a dialog opened over `window` belongs: its centre on the window's, 30 pixels higher.
QPoint CentredOver(const QWidget* dialog, const QWidget* window);

// True when the window manager is told that `dialog` belongs to `window` (transient for it).
bool BelongsTo(QWidget* dialog, QWidget* window);
// Activates `window` as a click on it does, then tells whether `dialog` stays above it.
bool StaysAboveWhenActivated(QWidget* dialog, QWidget* window);

// Runs `open`, which runs a modal dialog of type `Dialog`; once that shows, runs `inspect`
// on it from inside its modal run, then closes it unless `inspect` did. True when it showed.
template <typename Dialog>
bool InspectModal(const std::function<void()>& open, const std::function<void(Dialog*)>& inspect) {
    bool shown = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) return;
        poll.stop();
        shown = true;
        inspect(dialog);
        if (dialog->isVisible()) dialog->close();
    });
    poll.start(5);
    open();
    return shown;
}

}  // namespace nrx::test
