// The one door through which the local API reaches the transfer gates: it owns the gate
// controller, strips trailing "/" from every gate path and holds the number of gates to 6.
#pragma once

#include "gates/TGBase.h"

#include <QDeadlineTimer>
#include <QList>
#include <QMutex>
#include <QObject>

class HGateWorkThread;
class NorixCore;

class NorixPortal : public QObject {
    Q_OBJECT

public:
    static constexpr int kMaxGates = 6;
    static constexpr int kTooManyGates = 158;

    // The parent plays no part: the portal lives until the program's exit path ends it.
    explicit NorixPortal(NorixCore* core, QObject* parent = nullptr);
    // Stop without a limit.
    ~NorixPortal() override;

    // Asks the gates' engine and controller to end by `deadline`, and waits for that
    // (HGateWorkThread::RequestStop, WaitStopped); false when something of them is left
    // behind: the portal and the core must then be kept.
    void RequestStop(QDeadlineTimer deadline);
    bool WaitStopped(QDeadlineTimer deadline);

    int CreateTransGate(const TGBase& base, int start, RealTimeGate& out);
    int GetTransGateList(QList<RealTimeGate>& out);
    int DeleteTransGate(const QString& tgPath);
    int UpdateTransGate(const QString& tgPath, const TGBase& base);
    int GetTransGate(const QString& tgPath, RealTimeGate& out);
    // operation: the web page's queue move, 0 to 3 (QueueMove); any other is refused.
    int MoveTransGate(const QString& tgPath, int operation);
    int SetTransGateIndex(const QString& tgPath, int index);
    int StartTransGate(const QString& tgPath);
    int StopTransGate(const QString& tgPath);

private:
    HGateWorkThread* m_pWorkThread;
    // The count and the creation as one step, so requests that arrive together keep the limit.
    QMutex m_createMutex;
};
