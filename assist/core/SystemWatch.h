// The front file-manager window watcher: keeps the folder the user most likely drags files
// from. It lives on a thread of its own for as long as the core; while a session is active
// (StartUpdate .. StopUpdate) it asks its provider once a second. The timer is single-shot
// and re-armed only after an answer, so a slow answer never lets queries pile up.
#pragma once

#include "core/FrontFolderProvider.h"

#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>

#include <memory>

class QTimer;

class SystemWatch : public QObject {
    Q_OBJECT

public:
    // Null provider: the platform's default.
    explicit SystemWatch(std::unique_ptr<FrontFolderProvider> provider = nullptr,
                         QObject* parent = nullptr);
    ~SystemWatch() override;
    SystemWatch(const SystemWatch&) = delete;
    SystemWatch& operator=(const SystemWatch&) = delete;

    void StartUpdate();
    void StopUpdate();
    bool IsNeedUpdate();
    // The last known folder, without a trailing "/"; the Desktop folder before any answer.
    QString FrontFinderPath();
    void SetFrontFinderPath(const QString& path);

public slots:
    // One query; re-arms the timer afterwards.
    void onSystemMousePressed();

private:
    // The provider's answer made into a folder path: at most 255 bytes, no line feed or
    // trailing "/", and the Desktop folder when it is no absolute path.
    static QString NormalizeAnswer(const QString& answer);

    QThread m_Thread;
    QTimer* m_Timer = nullptr;
    bool m_NeedUpdate = false;
    QMutex m_mutex_update;
    std::unique_ptr<FrontFolderProvider> m_Provider;
    QString m_FrontFinderPath;
    QMutex m_mutex_path;
};
