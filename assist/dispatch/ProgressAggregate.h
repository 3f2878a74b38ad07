// A task's progress figures from its files' progress records.
#pragma once

#include <QVector>

#include "dispatch/DispatchRecords.h"

// Fills the progress fields of task (startTime to percent) from the records, in the order
// given: earliest positive start, latest finish and last time, sums of pause, duration,
// remaining time and bytes done, the rate of the last transferring record, then the
// derived rate, percent and remaining time, and the clamps. fileCount and totalSize are
// the task's.
void AggregateTaskProgress(const QVector<TransferDetail_t>& records, int fileCount,
                           uint64_t totalSize, RealTimeTask& task);

// The earliest positive start seen so far, as the aggregations take it: the first start
// while none is known, then any smaller positive one.
int64_t EarlierStart(int64_t current, int64_t start);
