// What the local API needs of a window: one question to the user. The shell implements it;
// tests give a fake.
#pragma once

#include <QString>
#include <functional>

class ServerApproval {
public:
    virtual ~ServerApproval() = default;
    // Asks the user "allow this server to use this client?" for the page origin `origin`
    // and calls `answer` exactly once, from any thread, with the choice. When the user
    // allows it, the window also adds the server to its saved server list. Called on a
    // connection thread; it must not wait for the answer itself.
    virtual void AskAllowServer(const QString& origin, std::function<void(bool allowed)> answer) = 0;
};
