// A gate's tgfile.db: one row per entry that went into a package.
#pragma once

#include "gates/DaoThread.h"
#include "gates/DispatchGate.h"
#include "gates/TGFile.h"

#include <QList>

// The row records this entry: same path, type, size and gate (the modification time does not
// count).
bool IsRecordedAs(const TGFile& row, const DispatchLiveFile& entry);

class TGFileDao {
public:
    explicit TGFileDao(const QString& dbPath);
    virtual ~TGFileDao() = default;

    // Every row appended to `out`; true when there was one.
    bool SearchTGFile(QList<TGFile>& out);
    // The first row with this server file id; true when there was one.
    bool SearchTGFile(const QString& fileID, QList<TGFile>& out);
    // Rows recorded for one of the candidates (same path, type, size and gate path; the
    // modification time does not count), appended once each; true when the table had a row.
    bool SearchTGFile(const QList<DispatchLiveFile>& candidates, QList<TGFile>& out);
    // All rows or none: a row that cannot be inserted makes the whole insert fail.
    bool InsertTGFile(const QList<TGFile>& files);
    bool UpdateTGFile(const TGFile& file);
    // All rows or none.
    bool UpdateTGFile(const QList<TGFile>& files);
    bool DeleteTGFile(const QString& tgfid);

    // Closes the connection and ends its thread by `deadline` (DaoThread::StopWithin).
    bool CloseWithin(QDeadlineTimer deadline) { return m_thread.StopWithin(deadline); }

private:
    DaoThread m_thread;  // the connection and its statements, one at a time
};
