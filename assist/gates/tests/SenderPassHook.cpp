/*
 * Replaces the process's Qt message handler while a hook exists, counts the lines that mark a
 * sender pass and runs the test's step inside that log call, so the pass goes on only when the
 * step returns.
 */
#include "SenderPassHook.h"

#include <QString>
#include <QtGlobal>

#include <mutex>

namespace gatetest {

namespace {

std::mutex g_mutex;  // guards the step and the count; the pass waits for its step
std::function<void()> g_atPass;
int g_passes = 0;
QtMessageHandler g_previousHandler = nullptr;

void RunAtPass(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (text.contains("AutoSendLiveFiles****")) {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_passes;
        if (g_atPass) {
            // Runs with the mutex held, so the step must not call Passes() or write a marker line
            // itself.
            g_atPass();
        }
    }
    g_previousHandler(type, context, text);
}

}  // namespace

SenderPassHook::SenderPassHook(std::function<void()> atPass) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_atPass = std::move(atPass);
        g_passes = 0;
    }
    g_previousHandler = qInstallMessageHandler(RunAtPass);
}

SenderPassHook::~SenderPassHook() {
    // The handler is put back before the step is cleared.
    qInstallMessageHandler(g_previousHandler);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_atPass = nullptr;
}

int SenderPassHook::Passes() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_passes;
}

}  // namespace gatetest
