#include "dispatch/BitRateHistory.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include "base/OutsideJson.h"
#include "base/StoredFile.h"
#include "dispatch/SafePathComponent.h"

namespace {

QString BitRateRoot() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/bitrate";
}

QVector<qint32> From(const QVector<qint32>& samples, int start) {
    if (start < 0) return samples;
    return start >= samples.size() ? QVector<qint32>() : samples.mid(start);
}

}  // namespace

QString BitRateHistory::FilePath(const QString& domain, const QString& taskId) {
    if (!IsSafePathComponent(domain) || !IsSafePathComponent(taskId)) return QString();
    return BitRateRoot() + "/" + domain + "/" + taskId;
}

void BitRateHistory::Clear() {
    std::unique_lock<std::mutex> locker(m_mutex);
    m_TaskBitRates.clear();
}

void BitRateHistory::AddSample(const QString& taskId, qint32 bitRate) {
    std::unique_lock<std::mutex> locker(m_mutex);
    m_TaskBitRates[taskId].append(bitRate);
}

void BitRateHistory::SaveBitRate(const QString& domain, const QString& taskId) {
    const QString path = FilePath(domain, taskId);
    if (path.isEmpty()) return;
    QJsonArray samples;
    {
        std::unique_lock<std::mutex> locker(m_mutex);
        const auto found = m_TaskBitRates.constFind(taskId);
        if (found == m_TaskBitRates.constEnd()) return;
        for (qint32 sample : *found) samples.append(sample);
    }
    QJsonObject object;
    object.insert("bitrate", samples);
    object.insert("cycle", kCycleMs);
    // Written with no lock held, and never through what stands in the file's place.
    QDir().mkpath(BitRateRoot() + "/" + domain);
    if (StandsInTheWay(path)) {
        ReportInTheWay(path);
        return;
    }
    if (!WriteStoredFile(path, QJsonDocument(object).toJson(QJsonDocument::Compact))) return;
    std::unique_lock<std::mutex> locker(m_mutex);
    m_TaskBitRates.remove(taskId);
}

int BitRateHistory::ReadBitRate(const QString& domain, const QString& taskId, int start, int& cycle,
                                QVector<qint32>& samples, const KnownTask& known) {
    {
        std::unique_lock<std::mutex> locker(m_mutex);
        const auto found = m_TaskBitRates.constFind(taskId);
        if (found != m_TaskBitRates.constEnd()) {
            cycle = kCycleMs;
            samples = From(*found, start);
            return 0;
        }
    }
    const QString path = FilePath(domain, taskId);
    if (path.isEmpty() || !known(taskId)) return 3;
    QByteArray bytes;
    const StoredRead read = ReadStoredFile(path, &bytes, /*followLink=*/false);
    if (read == StoredRead::NotAFile) ReportInTheWay(path);
    if (read != StoredRead::Read) return 3;
    const QJsonDocument document = ReadOutsideJson(bytes);
    if (document.isNull()) return 3;
    if (!document.isObject()) return 0;
    const QJsonObject object = document.object();
    if (object.contains("cycle")) cycle = object.value("cycle").toInt();
    if (object.contains("bitrate")) {
        for (const QJsonValue& value : object.value("bitrate").toArray())
            samples.append(static_cast<qint32>(static_cast<qint64>(value.toDouble())));
        samples = From(samples, start);
    }
    return 0;
}

void BitRateHistory::RemoveBitRate(const QString& domain, const QString& taskId,
                                   const KnownTask& known) {
    {
        std::unique_lock<std::mutex> locker(m_mutex);
        m_TaskBitRates.remove(taskId);
    }
    const QString path = FilePath(domain, taskId);
    if (!path.isEmpty() && known(taskId)) QFile::remove(path);
}
