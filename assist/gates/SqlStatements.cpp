/*
 * Runs SQL with values bound by position; the transaction helper reuses one query for its rows and
 * stops at the first failure.
 */
#include "gates/SqlStatements.h"

bool ExecBound(QSqlQuery& query, const QString& sql, const QVariantList& values) {
    if (values.isEmpty()) {
        return query.exec(sql);
    }
    if (!query.prepare(sql)) {
        return false;
    }
    for (int i = 0; i < values.size(); ++i) {
        query.bindValue(i, values.at(i));
    }
    return query.exec();
}

bool ExecBound(QSqlDatabase& db, const QString& sql, const QVariantList& values) {
    QSqlQuery query(db);
    return ExecBound(query, sql, values);
}

bool ExecEachInTransaction(QSqlDatabase& db, const QString& sql, const QList<QVariantList>& rows) {
    if (!db.transaction()) {
        return false;
    }
    // An empty list runs no statement, yet the transaction is still committed and its result
    // returned.
    QSqlQuery query(db);
    for (const QVariantList& values : rows) {
        if (!ExecBound(query, sql, values)) {
            db.rollback();
            return false;
        }
    }
    return db.commit();
}
