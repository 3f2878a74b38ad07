#include "shell/CThread.h"

#include <QDeadlineTimer>
#include <QThread>

#include <chrono>

#include "base/LeftBehind.h"
#include "shell/CCheckUpdateUI.h"

namespace {

// How long a stop waits for the check under way: it ends at libcurl's next call of its
// progress function, which a name lookup that gets no answer may not make until its time-out.
constexpr std::chrono::seconds kStopWait{1};

}  // namespace

CThread::CThread() : m_thread(new QThread) {
    moveToThread(m_thread);
    m_thread->start(QThread::InheritPriority);
    connect(this, &CThread::sig_StartCheck, this, &CThread::slot_Checkupdate);
}

CThread::~CThread() {
    // A thread left behind keeps its QThread for the rest of the process.
    if (handle_stop()) delete m_thread;
}

void CThread::handle_startCheck(CCheckUpdateUI* dialog) {
    dialog->handle_forgetCheck();
    m_target = dialog;
    emit sig_StartCheck();
}

bool CThread::handle_stop() {
    m_thread->requestInterruption();
    m_thread->quit();
    if (m_thread->wait(QDeadlineTimer(kStopWait))) return true;
    if (!m_leftBehind.exchange(true)) NoteThreadLeftBehind("The update check");
    return false;
}

void CThread::slot_Checkupdate() {
    if (CCheckUpdateUI* target = m_target) target->handle_checkupdate();
}
