// A start that finds an earlier NorixAssist of this user holding the instance lock without
// answering: that one is still ending, held by a thread in a call the system does not end
// (most often on a folder that does not answer). The user is told in a window, in the
// program's language, what holds it and what to do; the start then ends with a failure.
#pragma once

#include <QString>

class QApplication;

// The notice's text for the earlier process `pid` (0: unknown) in the language of the
// catalogues installed.
QString EarlierStillEndingText(qint64 pid);

// Shows the notice in the language the user chose, writes it to the trace log and standard
// output, and returns 1 once the user closed it (or a SIGTERM, SIGINT or SIGHUP came).
int TellEarlierStillEnding(QApplication& app, qint64 pid);
