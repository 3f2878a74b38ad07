#include "shell/EarlierInstanceNotice.h"

#include <QApplication>
#include <QTranslator>
#include <QWidget>

#include <cstdio>

#include "base/TraceDebug.h"
#include "core/PreferencesFile.h"
#include "resource/CText.h"
#include "shell/ExitSignals.h"
#include "shell/Notice.h"

QString EarlierStillEndingText(qint64 pid) {
    const QString process = pid > 0 ? QString::number(pid) : QStringLiteral("?");
    return CText().EarlierStillEnding.arg(process);
}

int TellEarlierStillEnding(QApplication& app, qint64 pid) {
    QTranslator catalogue;
    catalogue.load(storedLanguage() == 1 ? ":/resource/translator/NorixEnterpriseCN.qm"
                                         : ":/resource/translator/NorixEnterpriseEN.qm");
    app.installTranslator(&catalogue);
    // From here a signal closes the notice, also one that comes before the notice shows.
    ExitSignals exitSignals;
    const QString text = EarlierStillEndingText(pid);
    std::printf("NorixAssist already runs for this user: it did not answer\n%s\n",
                text.toUtf8().constData());
    std::fflush(stdout);
    TraceDebug("An earlier NorixAssist of this user does not answer: " + text);
    QWidget* notice = ShowNotice(nullptr, CText().Tip, text, "earlierStillEndingNotice");
    QObject::connect(notice, &QObject::destroyed, &app, &QCoreApplication::quit);
    QObject::connect(&exitSignals, &ExitSignals::received, notice, &QWidget::close);
    app.exec();
    return 1;
}
