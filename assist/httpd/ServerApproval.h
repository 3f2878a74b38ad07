// What the local API needs of a window: one question to the user. The shell implements it;
// tests give a fake.
#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>

class ServerApproval {
public:
    // Takes the user's choice and tells whether it still counts: false once the question
    // has ended without it, and then the window saves nothing.
    using Answer = std::function<bool(bool allowed)>;

    virtual ~ServerApproval() = default;
    // Asks the user "allow this server to use this client?" for the page origin `origin`
    // and calls `answer` at most once, from any thread, with the choice. `question` tells
    // this question from every other of the asker. When the user allows it and the answer
    // counts, the window also adds the server to its saved server list. Called on a
    // connection thread; it must not wait for the answer itself.
    virtual void AskAllowServer(quint64 question, const QString& origin, Answer answer) = 0;
    // The question ended without the user's answer (time limit, client gone, server
    // stopping): the window takes it off the screen. Called on a connection thread.
    virtual void WithdrawQuestion(quint64 question) = 0;
};
