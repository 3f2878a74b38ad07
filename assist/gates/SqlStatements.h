// Statement helpers of the gate DAOs; run on the connection's own thread (DaoThread).
#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <QVariantList>

// Prepares `sql`, binds `values` by position and executes it on `query`.
bool ExecBound(QSqlQuery& query, const QString& sql, const QVariantList& values);
bool ExecBound(QSqlDatabase& db, const QString& sql, const QVariantList& values);
// Runs `sql` once per row of values in one transaction: committed when every row succeeded,
// rolled back (and false) as soon as one fails.
bool ExecEachInTransaction(QSqlDatabase& db, const QString& sql, const QList<QVariantList>& rows);
