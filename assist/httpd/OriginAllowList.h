// The web pages that may use the local API: the saved servers, the active session's server
// and servers the user allowed when asked. Every other page origin is refused, so no other
// web site open in some browser can drive this client.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>

class ServerApproval;

class OriginAllowList {
public:
    // How long a question waits for the user before it counts as refused.
    static constexpr std::chrono::milliseconds kDefaultQuestionTimeLimit{60000};
    // How long an origin whose question ended unanswered (time limit, client gone) waits
    // before it may ask again, on the program's clock: one page cannot keep a question on the
    // screen by asking anew each time the last one ends.
    static constexpr qint64 kAskAgainAfterMs = 60000;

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
    // the user has not declined it, it is not waiting after an unanswered question, no
    // shut-down is under way).
    bool CanAsk(const QString& origin) const;
    // Asks the user once per origin and waits for the answer; an origin answered earlier gets
    // that answer without a question. One question is open at a time: while it is, every
    // other call is refused at once, so a flood of asking pages holds one connection only.
    // The question ends refused (a later answer does not count and the question is withdrawn
    // from the window) after the time limit, when `clientGone` (asked now and then while
    // waiting) says the asking client has gone, or on ReleaseWaits; after the first two the
    // origin waits kAskAgainAfterMs before it may ask again. An allowed origin joins the list.
    // False unless allowed.
    bool AskOnce(const QString& origin, const std::function<bool()>& clientGone = {});
    void SetQuestionTimeLimit(std::chrono::milliseconds limit);
    // Answers every pending question "no" and refuses later ones, so no connection
    // thread is left waiting when the server stops.
    void ReleaseWaits();
    // Puts questions again after ReleaseWaits (a server started anew).
    void ResumeQuestions();

private:
    struct State;
    std::shared_ptr<State> state_;
};
