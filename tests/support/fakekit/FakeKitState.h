// The fake kit's shared state, used by the control class and the NRXC_ functions.
#pragma once

#include "FakeKit.h"

#include <optional>

namespace nrx::fakekit::detail {

// Records the call, then answers what a test set for its function: the script's answer,
// else the set result, else nothing (the function's default applies).
std::optional<int> answer(KitCall call);

// Option values a test set, else the defaults.
std::optional<std::string> optionText(unsigned option);
std::optional<int> optionInt(unsigned option);

void registerNotifier(NRXHandle_t* handle, NRXNotifier notifier, void* user);
void registerIoHandler(int direction, const IOHandler_t& table);
NRXHandle_t* openHandle();
void closeHandle(NRXHandle_t* handle);

std::string text(const char* value);
std::string texts(const char* const* values, int count);

}  // namespace nrx::fakekit::detail
