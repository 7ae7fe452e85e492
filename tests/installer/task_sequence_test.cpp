/*
 * Tests that a task sequence runs its steps in order and passes their reports to one observer.
 * FakeTask stands in for a step and finishes either on request or from inside its own execute.
 * RecordingObserver turns each delegate call into a short string and notes whether every call came
 * on the main thread. SequenceFixture connects a fresh sequence to that observer and adds steps.
 * Each test starts the sequence, finishes steps through the main queue, turns the run loop so
 * those blocks run, and compares the recorded events. The marker tests check that
 * terminateRootTask removes installer.wait under the application support directory and logs the
 * removal.
 */
#include "Downloads/Downloader.h"
#include "Downloads/FileSizeFetcher.h"
#include "Logger/Logger.h"
#include "Tasks/ScriptTask.h"
#include "Tasks/TaskSequence.h"
#include "platform/Application.h"
#include "platform/Dispatch.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using platform::RunLoop;

namespace {

// A step that finishes when told to, or at once from inside execute.
class FakeTask : public Task {
public:
    FakeTask(std::string taskName, double taskWeight) : name(std::move(taskName)), weight(taskWeight) {}

    // Counts calls and records the calling thread. When finishInsideExecute is set, completion
    // reaches the delegate before execute returns; the first test uses this to show that the
    // sequence then advances in the middle of starting the step.
    void execute() override {
        ++executions;
        executedOnMainThread = RunLoop::isMainThread();
        if (finishInsideExecute) {
            taskDelegate()->executionFinishedOfTask(this);
        }
    }
    // Counted so a test can check that invalidating the sequence reaches its current step.
    void invalidate() override { ++invalidations; }
    // The sequence's total is built from these values, so a test can change weight and watch when
    // the total follows.
    double totalProgress() override { return weight; }
    // Gives each step a distinct status, so expected events show whose status the sequence passed
    // on.
    std::string status() override { return name + " status"; }
    bool knownRemainingTime() override { return false; }

    // Reports completion from the main thread, as every real step does.
    void finishOnMain() {
        // The block captures the raw pointer, so the step must outlive the queued block. The tests
        // keep their shared_ptr until the main queue has run.
        platform::dispatch::asyncMain([this] { taskDelegate()->executionFinishedOfTask(this); });
    }

    std::string name;
    double weight;
    bool finishInsideExecute = false;
    // These are read inside run loop predicates and assertions; being atomic keeps those reads
    // defined whichever thread executes the step.
    std::atomic<int> executions{0};
    std::atomic<bool> executedOnMainThread{false};
    int invalidations = 0;
};

// Writes down every report in a readable form.
class RecordingObserver : public TaskDelegate {
public:
    void taskDidStartWithStatus(Task* task, const std::string& status) override {
        add("start " + nameOf(task) + " [" + status + "]");
    }
    // Returns the progress unchanged. The sequence's own reports are recorded as "progress
    // sequence N", with N truncated to a whole number (37.0 gives "37").
    double taskDidUpdateProgress(Task* task, double progress) override {
        add("progress " + nameOf(task) + " " + std::to_string(static_cast<long long>(progress)));
        return progress;
    }
    void taskDidUpdateProgressLabelWithValue(Task* task, const std::string& label, const std::string& value) override {
        add("label " + nameOf(task) + " [" + label + "] [" + value + "]");
    }
    // Keeps only the error domain, which is enough to tell whose failure reached the observer.
    void taskFinishedWithError(Task* task, const platform::Error& error) override {
        add("error " + nameOf(task) + " " + error.domain());
    }
    void executionFinishedOfTask(Task* task) override { add("finished " + nameOf(task)); }

    // Returns a copy taken under the lock, so the caller can compare it while later reports keep
    // arriving.
    std::vector<std::string> events() {
        std::lock_guard lock(mutex);
        return recorded;
    }
    bool reportsOnMainThreadOnly() {
        std::lock_guard lock(mutex);
        return onMainThreadOnly;
    }

    // Set by the fixture so that the sequence's own reports are labelled "sequence" rather than
    // taken for a step.
    Task* sequence = nullptr;

private:
    // A null task becomes "nil", which is how the empty sequence's announcement shows up. A
    // BashTask is asked for its name. Every other task is assumed to be a FakeTask, so only these
    // kinds may reach the observer.
    std::string nameOf(Task* task) {
        if (task == nullptr) return "nil";
        if (task == sequence) return "sequence";
        if (auto* script = dynamic_cast<BashTask*>(task)) return script->name();
        return static_cast<FakeTask*>(task)->name;
    }
    void add(std::string event) {
        std::lock_guard lock(mutex);
        // The flag only ever turns false: a single report off the main thread clears it for good.
        onMainThreadOnly = onMainThreadOnly && RunLoop::isMainThread();
        recorded.push_back(std::move(event));
    }
    std::mutex mutex;
    std::vector<std::string> recorded;
    bool onMainThreadOnly = true;
};

struct SequenceFixture : testing::Test {
    std::shared_ptr<TaskSequence> sequence = std::make_shared<TaskSequence>();
    RecordingObserver observer;

    // The observer must know the sequence before any report arrives, so both links are made at
    // construction.
    SequenceFixture() {
        observer.sequence = sequence.get();
        sequence->setTaskDelegate(&observer);
    }
    // background makes the step start together with the next one. waits makes it hold until the
    // background step has ended.
    std::shared_ptr<FakeTask> add(const std::string& name, double weight, bool background = false, bool waits = false) {
        auto task = std::make_shared<FakeTask>(name, weight);
        task->setBackgroundProcess(background);
        task->setWaitForBackgroundProcess(waits);
        sequence->addTask(task);
        return task;
    }
    // Turns the loop for a fixed 20 ms rather than until a condition, which gives queued
    // completions and the sequence's own dispatches time to run.
    void runMainQueue() { RunLoop::runFor(20ms); }
};

using Events = std::vector<std::string>;

}  // namespace

// lock finishes while the sequence is still starting it. The sequence moves to sizes before
// announcing anything, so lock's start is never reported and sizes is announced twice, yet
// executed only once.
TEST_F(SequenceFixture, StepFinishingInsideExecuteGetsItsSuccessorAnnouncedTwiceAndItselfNever) {
    auto lock = add("lock", 0);
    lock->finishInsideExecute = true;
    auto sizes = add("sizes", 0);
    sequence->execute();
    EXPECT_EQ(observer.events(), (Events{"start sizes [sizes status]", "start sizes [sizes status]"}));
    EXPECT_EQ(sizes->executions, 1);
}

// The background step is started but never announced; only the foreground step that follows it is.
TEST_F(SequenceFixture, BackgroundStepAndNextForegroundStepStartTogetherAndOnlyTheForegroundOneIsAnnounced) {
    auto batch = add("batch", 100, true);
    auto download = add("download", 10);
    sequence->execute();
    EXPECT_EQ(batch->executions, 1);
    EXPECT_EQ(download->executions, 1);
    EXPECT_EQ(observer.events(), (Events{"start download [download status]"}));
}

TEST_F(SequenceFixture, BackgroundStepReachedMidSequenceStartsWithItsSuccessorWhichAloneIsAnnounced) {
    auto lock = add("lock", 0);
    auto batch = add("batch", 100, true);
    auto download = add("download", 10);
    sequence->execute();
    lock->finishOnMain();
    // Bounded at 5 s, so a sequence that never advances fails here instead of hanging.
    ASSERT_TRUE(RunLoop::runUntil([&] { return download->executions == 1; }, 5s));
    EXPECT_EQ(batch->executions, 1);
    EXPECT_EQ(observer.events(), (Events{"start lock [lock status]", "start download [download status]"}));
    // The sequence shows the current foreground step's status, never the background step's.
    EXPECT_EQ(sequence->status(), "download status");
}

TEST_F(SequenceFixture, WaitingStepShowsTheBackgroundStatusAndStartsOnTheMainThreadAfterTheBackgroundStepEnds) {
    auto batch = add("batch", 100, true);
    auto download = add("download", 10);
    // It fails inside its own execute (the program cannot run): that report too is the main thread's.
    testing_support::LogCapture log;
    // The program does not exist, so the step fails from inside its own execute once the sequence
    // starts it.
    auto install = std::make_shared<ScriptTask>("/nonexistent/tool", std::vector<std::string>{});
    install->setName("install");
    install->setWaitForBackgroundProcess(true);
    sequence->addTask(install);
    sequence->execute();
    download->finishOnMain();
    runMainQueue();

    // While install waits, it is announced first with its own status and then with the background
    // step's status, followed by the background step's label.
    const Events waiting{"start download [download status]", "start install [Executing script...]",
                         "start install [batch status]", "label batch [Installing Game] []"};
    // Gives any premature start of the waiting step time to show up before the check.
    RunLoop::runFor(50ms);
    EXPECT_EQ(observer.events(), waiting) << "started before the background step ended";

    batch->finishOnMain();
    // Waits for the first event after the background step has ended, then turns the queue once
    // more to collect anything that follows it.
    ASSERT_TRUE(RunLoop::runUntil([&] { return observer.events().size() > waiting.size(); }, 5s));
    runMainQueue();
    Events expected = waiting;  // the background step's end is never announced
    expected.push_back("error install BashTask");
    EXPECT_EQ(observer.events(), expected);
    // The failure inside execute was also reported on the main thread, because the waiting step
    // was started from the main queue.
    EXPECT_TRUE(observer.reportsOnMainThreadOnly());
}

// The background step ends before download does, so the waiting step has nothing left to wait for
// when it is reached.
TEST_F(SequenceFixture, WaitingStepReachedAfterTheBackgroundStepEndedStartsAtOnceOnTheCallingThread) {
    auto batch = add("batch", 100, true);
    auto download = add("download", 10);
    auto install = add("install", 100, false, true);
    sequence->execute();
    batch->finishOnMain();
    runMainQueue();
    download->finishOnMain();
    runMainQueue();
    EXPECT_EQ(install->executions, 1);
    EXPECT_TRUE(install->executedOnMainThread);
    EXPECT_EQ(observer.events(), (Events{"start download [download status]", "start install [install status]"}));
}

// The foreground weights are 10 + 20 + 300 + 4000 = 4330; the background step's 1000 is not
// counted.
TEST_F(SequenceFixture, ProgressOfAnyStepFillsTheSlotOfTheCurrentForegroundStep) {
    auto first = add("first", 10);
    auto batch = add("batch", 1000, true);
    auto second = add("second", 20);
    auto third = add("third", 300, false, true);
    (void)add("fourth", 4000);
    EXPECT_EQ(sequence->totalProgress(), 4330);

    // Before execute no step is current: the sum of all foreground weights, the amount not added.
    EXPECT_EQ(sequence->taskDidUpdateProgress(first.get(), 5), 4330);

    sequence->execute();
    first->finishOnMain();
    runMainQueue();
    second->finishOnMain();
    runMainQueue();
    // "third" waits for the batch; the batch's reports fill its slot.
    EXPECT_EQ(sequence->taskDidUpdateProgress(batch.get(), 7), 10 + 20 + 7);
    EXPECT_EQ(observer.events().back(), "progress sequence 37");
}

// The background weight of 5 is left out, giving 1 + 2 = 3. The total is kept until
// recalculateTotalProgress is called, after which it becomes 10 + 2 = 12.
TEST_F(SequenceFixture, WeightCountsForegroundStepsOnlyAndIsRecalculatedOnRequest) {
    auto background = add("background", 5, true);
    auto one = add("one", 1);
    (void)add("two", 2);
    EXPECT_EQ(sequence->totalProgress(), 3);
    one->weight = 10;
    EXPECT_EQ(sequence->totalProgress(), 3);
    sequence->recalculateTotalProgress();
    EXPECT_EQ(sequence->totalProgress(), 12);
}

TEST_F(SequenceFixture, LastStepCompletesTheSequenceWhichReportsItself) {
    auto first = add("first", 1);
    auto last = add("last", 1);
    sequence->execute();
    first->finishOnMain();
    runMainQueue();
    EXPECT_FALSE(sequence->isFinished());
    EXPECT_EQ(sequence->status(), "last status");
    last->finishOnMain();
    runMainQueue();
    EXPECT_TRUE(sequence->isFinished());
    // Once the sequence has finished, no step is current and its status is empty.
    EXPECT_EQ(sequence->status(), "");
    EXPECT_EQ(observer.events().back(), "finished sequence");
}

// In the first sequence the foreground step ends while the background step still runs, and that
// alone finishes it. In the second, the last step is the background one, so the sequence finishes
// only when that step ends.
TEST_F(SequenceFixture, LastForegroundStepCompletesWhileTheBackgroundStepRunsAndABackgroundLastStepCompletesOnItsEnd) {
    auto batch = add("batch", 1, true);
    auto last = add("last", 1);
    sequence->execute();
    last->finishOnMain();
    runMainQueue();
    EXPECT_TRUE(sequence->isFinished());

    // Uses its own sequence and observer, because the fixture's sequence has already finished.
    auto other = std::make_shared<TaskSequence>();
    RecordingObserver otherObserver;
    otherObserver.sequence = other.get();
    other->setTaskDelegate(&otherObserver);
    auto front = std::make_shared<FakeTask>("front", 1);
    auto tail = std::make_shared<FakeTask>("tail", 1);
    tail->setBackgroundProcess(true);
    other->addTask(front);
    other->addTask(tail);
    other->execute();
    front->finishOnMain();
    runMainQueue();
    EXPECT_EQ(tail->executions, 1);
    EXPECT_FALSE(other->isFinished());
    tail->finishOnMain();
    runMainQueue();
    EXPECT_TRUE(other->isFinished());
    EXPECT_EQ(otherObserver.events().back(), "finished sequence");
}

TEST_F(SequenceFixture, FailureIsPassedOnWithTheFailedStepAndNothingAdvances) {
    auto first = add("first", 1);
    auto second = add("second", 1);
    sequence->execute();
    // Called directly, as the failing step itself would call it.
    sequence->taskFinishedWithError(first.get(), platform::Error("BashTask", 3));
    runMainQueue();
    EXPECT_EQ(observer.events().back(), "error first BashTask");
    EXPECT_EQ(second->executions, 0);
    // After a failure the sequence stays on the failed step, both in its status and as the target
    // of invalidate.
    EXPECT_EQ(sequence->status(), "first status");
    sequence->invalidate();
    EXPECT_EQ(first->invalidations, 1);
}

// An end request lands as a step ends: whichever step it is, its end is not passed on, so the
// next step (in the installer "Create Semaphore", which leaves a marker) never starts.
TEST_F(SequenceFixture, OnceTheApplicationIsEndingAStepsEndStartsNoFurtherStep) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary, so
    // the child does not inherit the parent's threads or run loop state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child process. _Exit skips destructors and exit handlers, so only the printed
    // counts decide the outcome.
    const auto endEachRoadWhileEnding = [] {
        testing_support::TempDir dir;
        testing_support::writeFile(dir.path() / "Engine", "already here");  // the download ends inside execute
        auto entry = std::make_shared<DownloadableEntry>("Engine");
        entry->destinationUrl = dir.path() / "Engine";
        entry->sourceUrl = "http://127.0.0.1/engine";
        // Counts the ends that the size fetcher and the script report to their own delegates.
        struct : FileSizeFetcherDelegate, BashTaskDelegate {
            void fileSizeFetcherDidCalculateFileSizesForUrls(FileSizeFetcher*, const std::vector<std::int64_t>&,
                                                             const std::vector<std::string>&) override { ++ended; }
            void onDataReceived(const std::string&) override {}
            void onTerminate() override { ++ended; }
            int ended = 0;
        } ends;
        auto sizes = std::make_shared<FileSizeFetcher>(std::vector<std::string>{});
        sizes->setDelegate(&ends);
        auto script = std::make_shared<BashTask>("/bin/true", std::vector<std::string>{});
        script->setBashDelegate(&ends);
        // Starts ending the application before any sequence is built, so every step below ends
        // while the application is ending.
        platform::Application::terminate(2);
        (void)RunLoop::run();  // takes the ending's quit, so that the loop turns again below
        int started = 0, roads = 0;
        for (const std::shared_ptr<Task>& step : std::vector<std::shared_ptr<Task>>{
                 sizes, script, std::make_shared<Downloader>(entry)}) {
            // The size fetcher's end makes the count 1 and the script's makes it 2; the cap keeps
            // 2 for the downloader. That count is already reached, so the wait returns at once,
            // and since the download ended inside execute, its successor would already have
            // started if that end had been passed on.
            const int endsSeen = std::min(++roads, 2);
            auto steps = std::make_shared<TaskSequence>();
            auto next = std::make_shared<FakeTask>("Create Semaphore", 1);
            steps->addTask(step);
            steps->addTask(next);
            steps->execute();
            (void)RunLoop::runUntil([&] { return ends.ended == endsSeen || next->executions > 0; }, 5s);
            started += next->executions;
        }
        // The step that waits for the background step is started from the main queue once that ends.
        auto batch = std::make_shared<FakeTask>("batch", 1), download = std::make_shared<FakeTask>("download", 1),
             waiting = std::make_shared<FakeTask>("Register user's vdi", 1);
        batch->setBackgroundProcess(true);
        // Finishing inside execute lets download end before the background step does, so the
        // waiting step is left waiting on batch.
        download->finishInsideExecute = true;
        waiting->setWaitForBackgroundProcess(true);
        auto steps = std::make_shared<TaskSequence>();
        for (const auto& step : {batch, download, waiting}) {
            steps->addTask(step);
        }
        steps->execute();
        batch->finishOnMain();
        (void)RunLoop::runUntil([&] { return steps.use_count() == 1 || waiting->executions > 0; }, 5s);
        started += waiting->executions;
        // EXPECT_EXIT matches this text: both delegates saw their step end, and no successor
        // started on any path.
        std::fprintf(stderr, "ended=%d started=%d\n", ends.ended, started);
        std::_Exit(0);
    };
    EXPECT_EXIT(endEachRoadWhileEnding(), testing::ExitedWithCode(0), "ended=2 started=0");
}

// With no steps, execute announces a null step with an empty status and never reports completion.
TEST_F(SequenceFixture, EmptySequenceAnnouncesAnAbsentStepAndNeverCompletes) {
    sequence->execute();
    EXPECT_EQ(observer.events(), (Events{"start nil []"}));
    EXPECT_FALSE(sequence->isFinished());
}

namespace {

// Makes a file undeletable, even for the superuser; false where the file system cannot.
bool setImmutable(const std::filesystem::path& file, bool immutable) {
    // Opening read-only is enough for the flag ioctls.
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    // The current flags are read first, so that setting or clearing the immutable bit leaves the
    // other bits as they were.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // Succeeds only if both calls succeed; the descriptor is closed in every case.
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

}  // namespace

// The marker is removed whether it is a file or a folder with contents. Each removal logs one
// message, and an absent marker logs nothing.
TEST(TaskSequenceMarker, TerminateRootTaskDeletesTheMarkerFileOrFolder) {
    testing_support::TempHome home;
    testing_support::LogCapture log;
    const auto marker = platform::paths::applicationSupportDirectory() / "installer.wait";
    testing_support::writeFile(marker, "");
    TaskSequence sequence;
    sequence.terminateRootTask();
    EXPECT_FALSE(std::filesystem::exists(marker));
    sequence.terminateRootTask();  // absent: nothing to do
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Removed file " + marker.string() + "."});

    testing_support::writeFile(marker / "left" / "over", "x");
    sequence.terminateRootTask();
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(log.messages().size(), 2u);
    EXPECT_EQ(log.messages().back(), "Removed file " + marker.string() + ".");
}

TEST(TaskSequenceMarker, MarkerThatCannotGoIsLoggedWithThePlatformError) {
    testing_support::TempHome home;
    const auto marker = platform::paths::applicationSupportDirectory() / "installer.wait";
    const auto stuck = marker / "stuck";
    testing_support::writeFile(stuck, "x");
    // An immutable file inside the marker folder makes the removal of that folder fail.
    if (!setImmutable(stuck, true)) {
        GTEST_SKIP() << "this file system keeps no immutable files";
    }
    testing_support::LogCapture log;
    TaskSequence().terminateRootTask();
    // The flag is cleared again before the checks, so that the temporary home can be deleted
    // afterwards.
    setImmutable(stuck, false);
    EXPECT_TRUE(std::filesystem::exists(stuck));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Cannot remove file " + marker.string() +
                                                       ". Error Error Domain=NSPOSIXErrorDomain Code=1 "
                                                       "\"Operation not permitted\" UserInfo={NSLocalizedDescription=Operation not permitted}"});
}
