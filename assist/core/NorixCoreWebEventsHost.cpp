// The core's events for the web page: its event slots and public operations forward to
// WebEvents, and the core is their host.
#include "core/NorixCore.h"

#include "core/WebEvents.h"
#include "dispatch/DispatchRecords.h"

void NorixCore::onPackageEvent(QString pkgID, QString projectID, int event, int error) {
    m_WebEvents->OnPackageEvent(pkgID, projectID, event, error);
}

void NorixCore::onTaskEvent(QString taskID, int paramint, int event, int error) {
    m_WebEvents->OnTaskEvent(taskID, paramint, event, error);
}

void NorixCore::SetTransferInterrupt(int direction, const QString& taskID, int error) {
    m_WebEvents->SetTransferInterrupt(direction, taskID, error);
}

void NorixCore::ClearEvent() {
    m_WebEvents->ClearEvent();
}

bool NorixCore::SessionIsActive() {
    return IsActive();
}

bool NorixCore::DownloadPlanHoldsPackages() {
    return GetDownloadPlanMode() != 0;
}

int NorixCore::DownloadPackage(const QString& pkgID) {
    RealTimeTask task;
    return CreateDownloadTask(pkgID, 0, task);
}

void NorixCore::SaveTaskBitRate(const QString& taskID) {
    SaveBitRate(taskID);
}
