// A stand-in for the window that asks the user whether a server may use the client: it
// answers as the test says, at once or when the test releases it, and counts the questions.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "httpd/ServerApproval.h"

class FakeServerApproval : public ServerApproval {
public:
    enum class Mode { Allow, Decline, Hold };

    explicit FakeServerApproval(Mode mode) : mode_(mode) {}

    void AskAllowServer(const QString& origin, std::function<void(bool)> answer) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            asked_.push_back(origin);
            if (mode_ == Mode::Hold) held_.push_back(std::move(answer));
        }
        asking_.notify_all();
        if (mode_ != Mode::Hold) answer(mode_ == Mode::Allow);
    }

    int Questions() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(asked_.size());
    }
    QString LastOrigin() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_.empty() ? QString() : asked_.back();
    }
    void WaitForQuestions(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        asking_.wait(lock, [&] { return static_cast<int>(asked_.size()) >= count; });
    }
    // Answers every held question.
    void AnswerHeld(bool allowed) {
        std::vector<std::function<void(bool)>> held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held.swap(held_);
        }
        for (auto& answer : held) answer(allowed);
    }

private:
    Mode mode_;
    mutable std::mutex mutex_;
    std::condition_variable asking_;
    std::vector<QString> asked_;
    std::vector<std::function<void(bool)>> held_;
};
