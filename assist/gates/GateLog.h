// The per-gate daily log: ".tg/tglog/yyyy-MM-dd.log" in the gate folder, lines appended only,
// each whole. Something other than a file in the log's place loses the line and is reported
// to the core, which moves it aside and tells the user.
#pragma once

#include <QDateTime>
#include <QString>

void LogInfo(const QString& tgPath, const QString& text);
void LogError(const QString& tgPath, const QString& text);

// One line with its level tag ("[INFO] " or "[ERROR] "), written into the file of `day` and
// stamped with `stamp`; LogInfo and LogError pass the local time read twice.
void AppendGateLogLine(const QString& tgPath, const QString& levelTag, const QString& text,
                       const QDateTime& day, const QDateTime& stamp);
