// A stand-in for the window that asks the user whether a server may use the client: it
// answers as the test says, at once or when the test releases it, and counts the questions
// and those taken back.
#pragma once

#include <QHash>
#include <QStringList>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "httpd/ServerApproval.h"

class FakeServerApproval : public ServerApproval {
public:
    enum class Mode { Allow, Decline, Hold };

    explicit FakeServerApproval(Mode mode) : mode_(mode) {}

    void AskAllowServer(quint64 question, const QString& origin, Answer answer) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            asked_.push_back(origin);
            origins_.insert(question, origin);
            if (mode_ == Mode::Hold) held_.push_back(std::move(answer));
        }
        asking_.notify_all();
        if (mode_ != Mode::Hold) answer(mode_ == Mode::Allow);
    }
    void WithdrawQuestion(quint64 question) override {
        std::lock_guard<std::mutex> lock(mutex_);
        withdrawn_ << origins_.value(question);
    }

    int Questions() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(asked_.size());
    }
    QString LastOrigin() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_.empty() ? QString() : asked_.back();
    }
    // The origins of the questions taken back, in order.
    QStringList Withdrawn() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return withdrawn_;
    }
    void WaitForQuestions(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        asking_.wait(lock, [&] { return static_cast<int>(asked_.size()) >= count; });
    }
    // Answers every held question; false when an answer no longer counted.
    bool AnswerHeld(bool allowed) {
        std::vector<Answer> held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held.swap(held_);
        }
        bool counted = true;
        for (auto& answer : held) counted = answer(allowed) && counted;
        return counted;
    }

private:
    Mode mode_;
    mutable std::mutex mutex_;
    std::condition_variable asking_;
    std::vector<QString> asked_;
    QHash<quint64, QString> origins_;
    QStringList withdrawn_;
    std::vector<Answer> held_;
};
