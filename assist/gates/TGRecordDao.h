// The user's tg_record.db: one row per gate made, rows marked deleted rather than removed.
#pragma once

#include "gates/DaoThread.h"
#include "gates/TGRecord.h"

#include <QList>
#include <QStringList>

class TGRecordDao {
public:
    explicit TGRecordDao(const QString& dbPath);
    virtual ~TGRecordDao() = default;

    // Live rows, newest buildTime first, appended to `out`; true when there was one.
    bool SearchTGRecord(QList<TGRecord>& out);
    // The newest live row of the path; true when there was one.
    bool SearchTGRecord(const QString& tgPath, TGRecord& out);
    bool InsertTGRecord(const TGRecord& record);
    // All rows or none.
    bool InsertTGRecord(const QList<TGRecord>& records);
    // True when a row, live or deleted, has this key.
    bool HasTGRecordId(const QString& tgID);
    bool EnableTGRecord(const QString& tgPath);
    bool DisableTGRecord(const QString& tgPath);
    bool DeleteTGRecord(const QString& tgPath);
    // All paths or none.
    bool DeleteTGRecord(const QStringList& tgPaths);

    // Closes the connection and ends its thread by `deadline` (DaoThread::StopWithin).
    bool CloseWithin(QDeadlineTimer deadline) { return m_thread.StopWithin(deadline); }

private:
    DaoThread m_thread;  // the connection and its statements, one at a time
};
