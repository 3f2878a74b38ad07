/*
 * Keeps one process-wide record of calls, test-set answers, option values, the notifier and the
 * I/O tables, behind a single mutex. Kit functions enter through detail::answer, which logs the
 * call and looks up a script or a fixed result; tests fill and read the same state through
 * FakeKit's static methods. Scripts and notifiers run with the mutex released, so they may call
 * back into the kit. The state outlives a test, so one that relies on an empty record calls reset
 * first.
 */
#include "FakeKit.h"

#include "FakeKitState.h"

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

struct NRXHandle_t {
    int serial;
};

namespace nrx::fakekit {
namespace {

struct State {
    std::mutex mutex;
    std::vector<KitCall> calls;
    std::map<std::string, int> results;
    std::map<std::string, KitScript> scripts;
    std::map<unsigned, std::string> texts;
    std::map<unsigned, int> ints;
    // Notifier, user and handle change together under the mutex. There is one slot for all
    // handles: a later registration replaces an earlier one, even one made on another handle.
    NRXNotifier notifier = nullptr;
    void* notifierUser = nullptr;
    NRXHandle_t* notifierHandle = nullptr;
    std::map<int, IOHandler_t> ioHandlers;
    // reset leaves this count and the serial alone, so a handle one test leaves open still counts
    // in the next.
    int openHandles = 0;
    int serial = 0;
};

State& state() {
    static State s;
    return s;
}

const std::map<unsigned, std::string>& defaultTexts() {
    static const std::map<unsigned, std::string> texts{
        {NRXOPT_PROTOCOL_VERSION, "3.0.6"},
        {NRXOPT_KIT_VERSION, "2.1.10"},
    };
    return texts;
}

}  // namespace

namespace detail {

// A script wins over a set result. An empty script stored for the function still hides that
// result: the lookup takes the script branch and nullopt comes back.
std::optional<int> answer(KitCall call) {
    State& s = state();
    KitScript script;
    std::optional<int> result;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.calls.push_back(call);
        auto scripted = s.scripts.find(call.function);
        if (scripted != s.scripts.end()) {
            // Copied out of the map, so a script may replace itself through setScript while it
            // runs.
            script = scripted->second;
        } else {
            auto set = s.results.find(call.function);
            if (set != s.results.end()) {
                result = set->second;
            }
        }
    }
    // Unlocked: a script may raise events that call back into the kit.
    if (script) {
        return script(call);
    }
    return result;
}

std::optional<std::string> optionText(unsigned option) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto set = s.texts.find(option);
    if (set != s.texts.end()) {
        return set->second;
    }
    auto known = defaultTexts().find(option);
    if (known != defaultTexts().end()) {
        return known->second;
    }
    return std::nullopt;
}

std::optional<int> optionInt(unsigned option) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto set = s.ints.find(option);
    if (set != s.ints.end()) {
        return set->second;
    }
    return std::nullopt;
}

void registerNotifier(NRXHandle_t* handle, NRXNotifier notifier, void* user) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.notifier = notifier;
    s.notifierUser = user;
    s.notifierHandle = handle;
}

void registerIoHandler(int direction, const IOHandler_t& table) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ioHandlers[direction] = table;
}

NRXHandle_t* openHandle() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.openHandles;
    // The caller owns the handle until closeHandle deletes it, so each one must be closed exactly
    // once.
    return new NRXHandle_t{++s.serial};
}

void closeHandle(NRXHandle_t* handle) {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        --s.openHandles;
        // Closing a handle that did not register the notifier leaves the registration in place.
        if (s.notifierHandle == handle) {
            s.notifier = nullptr;
            s.notifierUser = nullptr;
            s.notifierHandle = nullptr;
        }
    }
    delete handle;
}

std::string text(const char* value) {
    return value ? std::string(value) : std::string("(null)");
}

std::string texts(const char* const* values, int count) {
    std::string joined = "[";
    for (int i = 0; values && i < count; ++i) {
        // {"a", "b"} gives "[a,b]", and a null array gives "[]" whatever the count.
        joined += (i ? "," : "") + text(values[i]);
    }
    return joined + "]";
}

}  // namespace detail

void FakeKit::reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
    s.results.clear();
    s.scripts.clear();
    s.texts.clear();
    s.ints.clear();
    s.notifier = nullptr;
    s.notifierUser = nullptr;
    s.notifierHandle = nullptr;
    s.ioHandlers.clear();
}

void FakeKit::forgetCalls() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
}

std::vector<KitCall> FakeKit::calls() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

std::vector<KitCall> FakeKit::callsTo(const std::string& function) {
    std::vector<KitCall> matching;
    // calls() returns a copy that lives as long as the loop, so moving entries out of it leaves
    // the shared record whole.
    for (KitCall& call : calls()) {
        if (call.function == function) {
            matching.push_back(std::move(call));
        }
    }
    return matching;
}

void FakeKit::setResult(const std::string& function, int result) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.results[function] = result;
}

void FakeKit::setScript(const std::string& function, KitScript script) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.scripts[function] = std::move(script);
}

void FakeKit::setOptionText(unsigned option, const std::string& value) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.texts[option] = value;
}

void FakeKit::setOptionInt(unsigned option, int value) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ints[option] = value;
}

bool FakeKit::raiseEvent(int event, const EventInfo_t& info) {
    State& s = state();
    NRXNotifier notifier;
    void* user;
    NRXHandle_t* handle;
    {
        // The three values are taken in one locked step so that they belong together, and the
        // notifier is called after the unlock because it may enter the kit, which takes this mutex
        // again.
        std::lock_guard<std::mutex> lock(s.mutex);
        notifier = s.notifier;
        user = s.notifierUser;
        handle = s.notifierHandle;
    }
    if (!notifier) {
        return false;
    }
    EventInfo_t copy = info;  // the kit hands out its own record, not the caller's
    notifier(handle, event, &copy, user);
    return true;
}

bool FakeKit::raiseEventOnNewThread(int event, const EventInfo_t& info) {
    bool raised = false;
    std::thread thread([&] { raised = raiseEvent(event, info); });
    // The join lets the lambda borrow this function's locals and makes raised readable without a
    // lock.
    thread.join();
    return raised;
}

EventInfo_t FakeKit::eventInfo(const std::string& projectId, const std::string& packageId,
                               const std::string& fileId, int code) {
    // The record starts zeroed and each copy stops one byte short of its field, so a longer id is
    // cut but still ends in a null.
    EventInfo_t info{};
    strncpy(info.projectId, projectId.c_str(), sizeof(info.projectId) - 1);
    strncpy(info.packageId, packageId.c_str(), sizeof(info.packageId) - 1);
    strncpy(info.fileId, fileId.c_str(), sizeof(info.fileId) - 1);
    info.code = code;
    return info;
}

const IOHandler_t* FakeKit::ioHandler(int direction) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto found = s.ioHandlers.find(direction);
    // The pointer leads into the shared map and holds until reset; registering the same direction
    // again changes the table behind it.
    return found == s.ioHandlers.end() ? nullptr : &found->second;
}

int FakeKit::openHandles() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.openHandles;
}

}  // namespace nrx::fakekit
