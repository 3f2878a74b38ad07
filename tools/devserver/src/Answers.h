// Building HTTP answers: JSON bodies, and refusals carrying an "errno".
#pragma once

#include "HttpServer.h"
#include "Json.h"

namespace devserver {

// {"errno": code, "errmsg": text} with the code's HTTP status.
HttpResponse ErrnoAnswer(int code);
// The JSON as the body, status 200.
HttpResponse JsonAnswer(const JsonPtr& json);
// {"errno": 0}.
HttpResponse OkAnswer();
// A new object holding "errno": 0, to which an answer adds its members.
JsonPtr OkObject();

}  // namespace devserver
