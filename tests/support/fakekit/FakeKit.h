// nrx_fake_kit: a stand-in for libNorixKit in the desktop program's unit tests, built from
// the kit's own header (NorixKit.h). Every NRXC_ function records its call with its
// arguments and answers a scripted result (0 unless a test says otherwise); nothing reaches
// a server. Events reach the registered notifier on whichever thread the test raises them,
// also on the calling thread from inside a script, before the kit call returns.
//
// Defaults: NRXC_Open answers a new handle (null for a null host, or when the test set a
// non-zero result for it); a null handle answers -1;
// NRXC_GetOpt knows the protocol version "3.0.6" and the kit version "2.1.10", answers 3 for
// the user options (no session) and 1 for any other option nobody set.
#pragma once

#include "NorixKit.h"

#include <functional>
#include <string>
#include <vector>

#define NRX_FAKEKIT_API __attribute__((visibility("default")))

namespace nrx::fakekit {

struct KitCall {
    std::string function;           // "NRXC_SendFile"
    NRXHandle_t* handle = nullptr;  // the handle passed, null for NRXC_Open
    // Every other argument as text, in order: numbers in decimal, texts as they are
    // ("(null)" for a null one), text arrays and records as "[a,b]" of their texts or paths,
    // option values as their number or text.
    std::vector<std::string> args;
    // The caller's out-records and buffers, in argument order, for scripts to fill.
    std::vector<void*> outputs;
};

// Runs on the calling thread before the kit call returns; its answer is the call's result.
using KitScript = std::function<int(const KitCall& call)>;

class NRX_FAKEKIT_API FakeKit {
public:
    // Forgets calls, results, scripts, options, the notifier and the I/O tables.
    static void reset();

    // Forgets the recorded calls only, so that a long run keeps no growing record.
    static void forgetCalls();
    static std::vector<KitCall> calls();
    static std::vector<KitCall> callsTo(const std::string& function);

    static void setResult(const std::string& function, int result);
    static void setScript(const std::string& function, KitScript script);
    // What NRXC_GetOpt answers for an option (text options cut to the buffer).
    static void setOptionText(unsigned option, const std::string& text);
    static void setOptionInt(unsigned option, int value);

    // Calls the registered notifier on the calling thread; false when none is registered.
    static bool raiseEvent(int event, const EventInfo_t& info);
    // The same on a thread of its own, waited for before returning.
    static bool raiseEventOnNewThread(int event, const EventInfo_t& info);
    static EventInfo_t eventInfo(const std::string& projectId, const std::string& packageId,
                                 const std::string& fileId, int code);

    // The copy of the I/O table last registered for a direction, null when none.
    static const IOHandler_t* ioHandler(int direction);
    // Handles opened and not yet closed.
    static int openHandles();
};

}  // namespace nrx::fakekit
