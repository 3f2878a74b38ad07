// The web pages that may use the local API: the saved servers, the active session's server
// and servers the user allowed when asked. Every other page origin is refused, so no other
// web site open in some browser can drive this client.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>

class ServerApproval;

class OriginAllowList {
public:
    OriginAllowList();
    ~OriginAllowList();
    OriginAllowList(const OriginAllowList&) = delete;
    OriginAllowList& operator=(const OriginAllowList&) = delete;

    // "scheme://host[:port]" of an http or https address, lower case, without the scheme's
    // default port; empty when the text is not such an address (the origin "null" included).
    static QString OriginOf(const QString& url);

    // Replaces the saved servers (their addresses; each counts by its origin).
    void SetSavedServers(const QStringList& urls);
    // The server of the session last activated.
    void SetSessionServer(const QString& url);
    bool IsAllowed(const QString& origin) const;

    // The window that asks the user; null: nobody to ask, unknown origins are refused.
    void SetApproval(ServerApproval* approval);
    // Whether AskOnce would put the question (a window exists, the origin is a real one,
    // the user has not declined it, no shut-down is under way).
    bool CanAsk(const QString& origin) const;
    // Asks the user once per origin and waits for the answer; later calls get the same
    // answer without a question, and calls during a pending question wait for it. An
    // allowed origin joins the list. False when declined, unaskable or released.
    bool AskOnce(const QString& origin);
    // Answers every pending question "no" and refuses later ones, so no connection
    // thread is left waiting when the server stops.
    void ReleaseWaits();
    // Puts questions again after ReleaseWaits (a server started anew).
    void ResumeQuestions();

private:
    struct State;
    std::shared_ptr<State> state_;
};
