/*
 * Forwards gate calls to one HGateWorkThread and hands back its result codes, after bringing paths
 * to the form under which gates are keyed. Creation does more: it first counts the existing gates,
 * under a mutex.
 */
#include "gates/NorixPortal.h"

#include "gates/GateFiles.h"
#include "gates/HGateWorkThread.h"

#include <QMutexLocker>

// QObject gets no parent, so that Qt's ownership tree cannot delete the portal early.
NorixPortal::NorixPortal(NorixCore* core, QObject*)
    : QObject(nullptr), m_pWorkThread(new HGateWorkThread(core)) {}

NorixPortal::~NorixPortal() {
    delete m_pWorkThread;
    m_pWorkThread = nullptr;
}

void NorixPortal::RequestStop(QDeadlineTimer deadline) {
    m_pWorkThread->RequestStop(deadline);
}

bool NorixPortal::WaitStopped(QDeadlineTimer deadline) {
    return m_pWorkThread->WaitStopped(deadline);
}

int NorixPortal::CreateTransGate(const TGBase& base, int start, RealTimeGate& out) {
    // Held until the worker returns from the creation. With 5 gates, two requests arriving
    // together could otherwise both count 5 and end up with 7.
    QMutexLocker lock(&m_createMutex);
    QList<RealTimeGate> gates;
    // Any non-zero code from the listing ends the creation and goes to the caller unchanged.
    if (const int code = m_pWorkThread->GetTransGateList(gates)) {
        return code;
    }
    if (gates.size() >= kMaxGates) {
        return kTooManyGates;
    }
    TGBase normalised = base;
    normalised.tgPath = RemoveSuffix(base.tgPath);
    return m_pWorkThread->CreateTransGate(normalised, start, out);
}

int NorixPortal::GetTransGateList(QList<RealTimeGate>& out) {
    return m_pWorkThread->GetTransGateList(out);
}

int NorixPortal::DeleteTransGate(const QString& tgPath) {
    return m_pWorkThread->DeleteTransGate(RemoveSuffix(tgPath));
}

int NorixPortal::UpdateTransGate(const QString& tgPath, const TGBase& base) {
    TGBase normalised = base;
    // The path inside the definition is stripped as well as the key, so both keep the same form.
    normalised.tgPath = RemoveSuffix(base.tgPath);
    return m_pWorkThread->UpdateTransGate(RemoveSuffix(tgPath), normalised);
}

int NorixPortal::GetTransGate(const QString& tgPath, RealTimeGate& out) {
    return m_pWorkThread->GetTransGate(RemoveSuffix(tgPath), out);
}

int NorixPortal::MoveTransGate(const QString& tgPath, int operation) {
    return m_pWorkThread->MoveTransGate(RemoveSuffix(tgPath), QueueMoveFromCode(operation));
}

int NorixPortal::SetTransGateIndex(const QString& tgPath, int index) {
    return m_pWorkThread->SetTransGateIndex(RemoveSuffix(tgPath), index);
}

int NorixPortal::StartTransGate(const QString& tgPath) {
    return m_pWorkThread->StartTransGate(RemoveSuffix(tgPath));
}

int NorixPortal::StopTransGate(const QString& tgPath) {
    return m_pWorkThread->StopTransGate(RemoveSuffix(tgPath));
}
