/*
 * Wraps cJSON objects in HTTP responses: ErrnoAnswer and OkAnswer both go through JsonAnswer,
 * which leaves the status at the response's default, so ErrnoAnswer sets its own status only after
 * that call.
 */
#include "Answers.h"

#include "ServerErrno.h"

namespace devserver {

HttpResponse ErrnoAnswer(int code) {
    JsonPtr body(cJSON_CreateObject());
    AddInt(body.get(), "errno", code);
    AddString(body.get(), "errmsg", ServerErrnoText(code));
    HttpResponse response = JsonAnswer(body);
    response.status = ServerErrnoHttpStatus(code);
    return response;
}

HttpResponse JsonAnswer(const JsonPtr& json) {
    HttpResponse response;
    response.body = PrintJson(json.get());
    return response;
}

JsonPtr OkObject() {
    JsonPtr body(cJSON_CreateObject());
    AddInt(body.get(), "errno", SRV_OK);
    return body;
}

HttpResponse OkAnswer() {
    return JsonAnswer(OkObject());
}

}  // namespace devserver
