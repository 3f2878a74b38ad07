// Files, folders and gates made for the gate tests inside a temporary folder.
#pragma once

#include "gates/TGBase.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <ostream>

// Readable texts in test failures.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace gatetest {

// Makes the file (and its folders) with `bytes` as its content.
void MakeFile(const QString& path, const QByteArray& bytes = QByteArray());
void MakeDir(const QString& path);
// Writes `bytes` into the existing file at `offset` (its end or before it) as a copier does,
// and gives it the modification time numbered `stamp`: another one for each stamp, also on
// file systems that keep whole seconds.
void WritePiece(const QString& path, qint64 offset, const QByteArray& bytes, int stamp);
QByteArray ReadAll(const QString& path);

// A definition of a gate at `tgPath` owned by `owner`, with every field set.
TGBase SampleBase(const QString& tgPath, const QString& owner);
// Makes the gate folder with its ".tg" folder and tgbase.dat.
void MakeGateFolder(const TGBase& base);

// An empty data folder for the user's tg_record.db (the core makes it when the user signs in).
void MakeFreshUserFolder(const QString& userID);

// Every line of the gate's log files.
QString GateLog(const QString& tgPath);

// A connection of the test's own thread to a database file, for checking what was stored.
QSqlDatabase OpenForCheck(const QString& dbPath);
// The first column of every row of `sql`, as text.
QStringList Column(const QString& dbPath, const QString& sql);

}  // namespace gatetest
