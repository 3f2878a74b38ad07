// The REST client's sign-in: login, activation, the current user, the session's end and
// keep-alive, and the tokens and language headers they leave on the connection.
//
// Threading: the activation requests (Login, ActiveApp) write the user session before other
// threads use the client; later it is only read. The other requests may come from any
// thread. Ownership: the connection is borrowed and outlives this; events appended to a
// caller's list belong to the caller.
#pragma once

#include <string>
#include <vector>

#include "rest/RestConnection.h"
#include "rest/RestRecords.h"

namespace Norix {

using NRXPackageEventList = std::vector<NRXPackageEvent_t*>;

class RestSignIn {
public:
    explicit RestSignIn(RestConnection& connection) : connection_(connection) {}
    RestSignIn(const RestSignIn&) = delete;
    RestSignIn& operator=(const RestSignIn&) = delete;

    const NRXUserSession_t& GetCurrentUserSession() const { return userSession_; }

    // Logout and CloseActiveApp end the session: they are never cancelled and take
    // kSessionEndSeconds at most.
    int Login(const NRXAccountEntity_t& account);
    int Logout();
    // Refused with kRestLocalFailure, nothing sent, when the token holds a control character.
    int ActiveApp(const NRXAppSession_t& app);
    int GetCurrentUserInfo(NRXUserSession_t* user);
    int CloseActiveApp();
    int KeepAlive(NRXPackageEventList* events);

    static bool AccountEntity2Json(const NRXAccountEntity_t& account, std::string* body);
    static bool AppSession2Json(const NRXAppSession_t& app, std::string* body);
    static bool ParseJson2UsrSession(const std::string& answer, NRXUserSession_t* user);
    static bool ParseJson2PkgEventList(const std::string& answer, NRXPackageEventList* events);

private:
    using Method = RestConnection::Method;

    RestConnection& connection_;
    NRXUserSession_t userSession_;
};

}  // namespace Norix
