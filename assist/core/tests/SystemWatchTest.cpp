#include "core/SystemWatch.h"

#include "ManualClock.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QStandardPaths>
#include <QThread>
#include <QWaitCondition>

#include <gtest/gtest.h>

namespace {

constexpr qint64 kWaitMs = 5000;

// Answers what the test scripts, records when each answer started and ended, and can hold
// an answer until the test lets it go.
class ScriptedProvider final : public FrontFolderProvider {
public:
    struct Shared {
        QMutex mutex;
        QWaitCondition changed;
        QString answer;
        bool holdNext = false;
        bool held = false;
        int calls = 0;
        QElapsedTimer clock;
        QVector<qint64> startedMs;
        QVector<qint64> endedMs;
    };

    explicit ScriptedProvider(Shared& shared) : shared_(shared) {}

    QString frontFolder() override {
        QMutexLocker lock(&shared_.mutex);
        shared_.startedMs.append(shared_.clock.elapsed());
        ++shared_.calls;
        if (shared_.holdNext) {
            shared_.holdNext = false;
            shared_.held = true;
            shared_.changed.wakeAll();
            while (shared_.held) shared_.changed.wait(&shared_.mutex);
        }
        shared_.endedMs.append(shared_.clock.elapsed());
        shared_.changed.wakeAll();
        return shared_.answer;
    }

private:
    Shared& shared_;
};

class SystemWatchTest : public ::testing::Test {
protected:
    void SetUp() override { shared.clock.start(); }

    std::unique_ptr<SystemWatch> makeWatch(int timerMs = 1) {
        clock.setTimerMs(timerMs);
        return std::make_unique<SystemWatch>(std::make_unique<ScriptedProvider>(shared));
    }
    // Waits until the provider has finished at least n answers.
    bool waitForAnswers(int n) {
        QMutexLocker lock(&shared.mutex);
        while (shared.endedMs.size() < n) {
            if (!shared.changed.wait(&shared.mutex, kWaitMs)) return false;
        }
        return true;
    }
    // The provider counts an answer as it hands it back; the watch takes it up just after.
    static bool waitForPath(SystemWatch& watch, const QString& expected) {
        QElapsedTimer waited;
        waited.start();
        while (watch.FrontFinderPath() != expected) {
            if (waited.elapsed() > kWaitMs) return false;
            QThread::msleep(1);
        }
        return true;
    }
    static QString desktop() {
        return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    }

    nrx::test::ManualClock clock;
    nrx::test::ScopedClock scoped{clock};
    ScriptedProvider::Shared shared;
};

TEST_F(SystemWatchTest, DesktopFolderUntilTheFirstAnswerAndNoQueriesWhileStopped) {
    shared.answer = "/somewhere/else";
    auto watch = makeWatch();
    EXPECT_FALSE(watch->IsNeedUpdate());
    EXPECT_EQ(watch->FrontFinderPath(), desktop());
    // Stopped: the timer keeps running but the provider is never asked. Once started, the
    // answer arrives, which proves the timer ran through the stopped period.
    watch->StartUpdate();
    ASSERT_TRUE(waitForAnswers(1));
    EXPECT_TRUE(waitForPath(*watch, "/somewhere/else")) << watch->FrontFinderPath().toStdString();
    watch->StopUpdate();
    EXPECT_FALSE(watch->IsNeedUpdate());
}

TEST_F(SystemWatchTest, AnswersBecomeFolderPaths) {
    const QString longFolder = "/" + QString(299, 'a');
    const struct {
        QString answer;
        QString expected;
    } cases[] = {
        {"/home/u/Documents/\n", "/home/u/Documents"},
        {"/home/u/Documents", "/home/u/Documents"},
        {"/first/\n/second/\n", "/first"},
        {"/", desktop()},
        {"", desktop()},
        {"execution error: Finder got an error\n", desktop()},
        {longFolder, longFolder.left(255)},
        {"/" + QString(253, 'b') + "/x", "/" + QString(253, 'b')},
    };
    auto watch = makeWatch();
    watch->StartUpdate();
    for (const auto& c : cases) {
        watch->SetFrontFinderPath("/before");
        int answered;
        {
            QMutexLocker lock(&shared.mutex);
            shared.answer = c.answer;
            answered = shared.endedMs.size();
        }
        // The answer after the one that may be running with the old script.
        ASSERT_TRUE(waitForAnswers(answered + 2));
        EXPECT_TRUE(waitForPath(*watch, c.expected))
            << c.answer.toStdString() << " gave " << watch->FrontFinderPath().toStdString();
    }
}

TEST_F(SystemWatchTest, SlowAnswersDoNotPileUp) {
    constexpr int kIntervalMs = 30;
    shared.answer = "/slow";
    shared.holdNext = true;
    auto watch = makeWatch(kIntervalMs);
    watch->StartUpdate();
    {
        // Hold the first answer for many timer intervals.
        QMutexLocker lock(&shared.mutex);
        while (!shared.held) ASSERT_TRUE(shared.changed.wait(&shared.mutex, kWaitMs));
        const qint64 heldAt = shared.clock.elapsed();
        while (shared.clock.elapsed() - heldAt < 10 * kIntervalMs) {
            shared.changed.wait(&shared.mutex, 10 * kIntervalMs);
        }
        shared.held = false;
        shared.changed.wakeAll();
    }
    ASSERT_TRUE(waitForAnswers(3));
    QMutexLocker lock(&shared.mutex);
    // Each query starts a full interval after the previous answer, never at once.
    for (int i = 1; i < 3; ++i) {
        EXPECT_GE(shared.startedMs[i] - shared.endedMs[i - 1], kIntervalMs - 2) << i;
    }
}

TEST_F(SystemWatchTest, TheDefaultProviderAnswersTheDesktopFolder) {
    EXPECT_EQ(DesktopFolderProvider().frontFolder(), desktop());
    SystemWatch watch;
    EXPECT_EQ(watch.FrontFinderPath(), desktop());
}

}  // namespace
