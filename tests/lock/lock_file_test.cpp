/*
 * Tests the lock file functions and the LockTask and UnlockTask steps built on them. The lock file
 * holds a record made by lock_testing::record from a process id, a process name and a description.
 * Outcome collects what a step reports, and run executes a step and turns the main run loop until
 * its first report. The tests cover taking and giving back the lock, judging who still holds it,
 * refusing paths that are not a regular file with one name, waiting out another descriptor's
 * flock, failed writes, a batch's waiting process that holds the lock, and a race between separate
 * processes started from lock_contender.
 */
#include "Lock/LockFile.h"
#include "Lock/LockFileStep.h"
#include "Lock/LockTask.h"
#include "Lock/UnlockTask.h"
#include "Tasks/TaskDelegate.h"
#include "lock_test_support.h"
#include "platform/AppleScript.h"
#include "platform/Dispatch.h"
#include "platform/ProcessName.h"
#include "platform/RunLoop.h"
#include "support/fake_pkexec.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using lock_testing::Child;
using lock_testing::record;
using testing_support::readFile;
using testing_support::writeFile;
namespace fs = std::filesystem;

// Passed to posix_spawn so that the contenders inherit this process's environment.
extern char** environ;

namespace {

// The description LockTask writes into its record; it also comes back in errors that name an
// installer as the holder.
constexpr const char* kInstallerDescription = "Installation in progress, please try again later.";

class Outcome : public TaskDelegate {
public:
    void taskDidStartWithStatus(Task*, const std::string& status) override { statuses.push_back(status); }
    double taskDidUpdateProgress(Task*, double progress) override { return progress; }
    void taskDidUpdateProgressLabelWithValue(Task*, const std::string&, const std::string&) override {}
    // Both kinds of report increment reports, so run stops at the first one and tests can check
    // that exactly one came.
    void taskFinishedWithError(Task*, const platform::Error& failure) override { error = failure; ++reports; }
    void executionFinishedOfTask(Task*) override { finished = true; ++reports; }

    bool finished = false;
    std::optional<platform::Error> error;
    int reports = 0;
    std::vector<std::string> statuses;
};

// Executes a lock step and runs the loop until it has reported.
Outcome run(const std::shared_ptr<Task>& step) {
    Outcome outcome;
    // The delegate is set before execute so that a report made during execute is not lost.
    step->setTaskDelegate(&outcome);
    step->execute();
    EXPECT_TRUE(platform::RunLoop::runUntil([&] { return outcome.reports > 0; }, std::chrono::seconds(20)));
    // Cleared before the local Outcome is destroyed, because the caller keeps the step alive and
    // it would otherwise point at a dead observer.
    step->setTaskDelegate(nullptr);
    return outcome;
}

class LockFileTest : public testing::Test {
protected:
    // The record this process writes: its own id, its process name and the given description.
    std::string ownRecord(const std::string& description) const {
        return record(getpid(), platform::processName(getpid()), description);
    }

    testing_support::TempDir dir;
    fs::path lockPath = dir.path() / "ravl.lock";
};

// Unlocking empties the file but leaves it in place. Releasing an already empty file succeeds, and
// an unlock step on an absent file finishes without creating it.
TEST_F(LockFileTest, StepsTakeAndGiveBackTheLock) {
    const auto lock = std::make_shared<LockTask>(lockPath.string());
    const Outcome locked = run(lock);
    EXPECT_TRUE(locked.finished);
    EXPECT_EQ(locked.reports, 1);
    EXPECT_EQ(readFile(lockPath), ownRecord(kInstallerDescription));

    const auto unlock = std::make_shared<UnlockTask>(lockPath.string());
    EXPECT_TRUE(run(unlock).finished);
    ASSERT_TRUE(fs::exists(lockPath));
    EXPECT_EQ(fs::file_size(lockPath), 0u);

    // Releasing an empty file, and then an absent one, still succeeds.
    EXPECT_EQ(lockFileRelease(lockPath.c_str()).code, kLockFileOk);
    fs::remove(lockPath);
    EXPECT_TRUE(run(unlock).finished);
    EXPECT_FALSE(fs::exists(lockPath));
}

// Without an observer the steps still do their work, and report to no one.
TEST_F(LockFileTest, StepsWithoutObserverStillTakeAndGiveBackTheLock) {
    // The step is dropped right after execute, and the record is still expected to appear.
    std::make_shared<LockTask>(lockPath.string())->execute();
    EXPECT_TRUE(platform::RunLoop::runUntil([&] { return readFile(lockPath) == ownRecord(kInstallerDescription); },
                                            std::chrono::seconds(10)));
    std::make_shared<UnlockTask>(lockPath.string())->execute();
    EXPECT_TRUE(platform::RunLoop::runUntil([&] { return fs::file_size(lockPath) == 0u; }, std::chrono::seconds(10)));

    // Failures, too, go to no one (giving back an absent file is no failure).
    testing_support::LogCapture log;
    // Its parent folder does not exist, so the lock cannot create the file.
    const std::string unreachable = (dir.path() / "missing" / "ravl.lock").string();
    const auto failingLock = std::make_shared<LockTask>(unreachable);
    failingLock->execute();
    const auto failingUnlock = std::make_shared<UnlockTask>(unreachable);
    failingUnlock->execute();
    EXPECT_TRUE(platform::RunLoop::runUntil(
        [&] {
            // Exactly one error line for the lock step; the unlock step logs success even though
            // the file is absent.
            return log.linesStartingWith("ERROR Cannot use the lock file " + unreachable).size() == 1 &&
                   log.containsLine("INFO Installer successfully unlock the lock file: " + unreachable);
        },
        std::chrono::seconds(10)));
    EXPECT_FALSE(fs::exists(unreachable));
}

// The holder is alive and its process name matches the record's, so the lock is held. The step
// fails with LaunchTask code -1, and the record's description becomes the error description.
TEST_F(LockFileTest, LiveHolderOfTheSameNameKeepsTheLock) {
    Child holder({"sleep", "30"});
    std::string theirs = record(holder.pid(), "sleep", "Game Update of another run");
    writeFile(lockPath, theirs);

    const Outcome outcome = run(std::make_shared<LockTask>(lockPath.string()));
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.reports, 1);
    EXPECT_EQ(outcome.error->domain(), "LaunchTask");
    EXPECT_EQ(outcome.error->code(), -1);
    EXPECT_EQ(outcome.error->localizedDescription(), "Game Update of another run");
    EXPECT_EQ(outcome.error->localizedFailureReason(), "Other process is in progress");
    EXPECT_FALSE(outcome.error->localizedRecoverySuggestion().has_value());
    EXPECT_EQ(readFile(lockPath), theirs);

    // The check copies the holder's description into this buffer.
    char description[kLockFileDescriptionSize] = {};
    EXPECT_EQ(lockFileCheck(lockPath.c_str(), description).code, kLockFileHeld);
    EXPECT_STREQ(description, "Game Update of another run");
    // "Update" is looked for before "Game".
    EXPECT_EQ(lockFileTryAcquireKind(lockPath.c_str(), "x").code, kLockFileHeldForUpdate);
    writeFile(lockPath, record(holder.pid(), "sleep", "Installation of the Game"));
    EXPECT_EQ(lockFileTryAcquireKind(lockPath.c_str(), "x").code, kLockFileHeldForInstallation);
    writeFile(lockPath, record(holder.pid(), "sleep", "Game"));
    EXPECT_EQ(lockFileTryAcquireKind(lockPath.c_str(), "x").code, kLockFileHeldForGame);
    writeFile(lockPath, record(holder.pid(), "sleep", "something"));
    EXPECT_EQ(lockFileTryAcquireKind(lockPath.c_str(), "x").code, kLockFileHeldForOther);
}

// Every record fails at least one test of a live holder: a gone process, a different process name,
// a non-positive id, an unparsable or empty record, a missing name, or this process's own id. Each
// one is taken over.
TEST_F(LockFileTest, GoneRenamedOrUnnamedHoldersAreTakenOver) {
    Child live({"sleep", "30"});
    const std::string longDescription(3000, 'd');
    const std::vector<std::string> records = {
        record(lock_testing::goneProcessId(), "sleep", longDescription),
        record(live.pid(), "another-program", "Installation"),
        // No positive process id: 0 and -1 would otherwise probe whole process groups.
        record(0, "sleep", "Installation"),
        record(-1, "sleep", "Installation"),
        "not a number\nsleep\nInstallation",
        "\n\n",
        // No name to compare with.
        std::to_string(live.pid()),
        // Left by an earlier process that had this process's id: no other holder.
        record(getpid(), platform::processName(getpid()), "Installation"),
    };
    for (const std::string& stale : records) {
        // Only the first 40 characters are shown, so the 3000-character record does not flood the
        // trace.
        SCOPED_TRACE(stale.substr(0, 40));
        writeFile(lockPath, stale);
        char description[kLockFileDescriptionSize] = {};
        EXPECT_EQ(lockFileCheck(lockPath.c_str(), description).code, kLockFileFree);
        EXPECT_EQ(lockFileTryAcquire(lockPath.c_str(), "mine", description).code, kLockFileOk);
        // When the lock is taken, the description buffer comes back empty.
        EXPECT_STREQ(description, "");
        EXPECT_EQ(readFile(lockPath), ownRecord("mine"));
    }
}

// The waiting process of a batch holds the lock, with the record's description, while the
// batch's shell runs, also after the installer that took it has gone; what the shell leaves
// running holds nothing once the shell has ended. The shell's status still comes back.
class BatchWaiter : public testing_support::OnEachRoad {};

// The shell starts a background sleep, writes that sleep's id to a file, loops until the go file
// exists and then exits with status 3. setHeldFile makes the batch's waiting process hold the lock
// while the shell runs. The test runs once for each road given at instantiation.
TEST_P(BatchWaiter, HoldsTheLockWhileTheShellRunsAndNotAfter) {
    testing_support::TempDir dir;
    const fs::path lockPath = dir.path() / "ravl.lock";
    const fs::path go = dir.path() / "go";
    const fs::path leftId = dir.path() / "left";
    // The record names a process that is gone, so only the batch's waiting process can make this
    // lock count as held.
    const std::string theirs = record(lock_testing::goneProcessId(), "Installer", kInstallerDescription);
    writeFile(lockPath, theirs);
    platform::AppleScript script(
        "do shell script \"" +
        platform::AppleScript::escapeString("sleep 30 </dev/null >/dev/null 2>&1 & echo $! >'" + leftId.string() +
                                            "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; exit 3") +
        "\" with administrator privileges");
    script.setHeldFile(lockPath.string());
    std::optional<long> status;
    // executeAndReturnError blocks until the shell ends, so it runs on its own thread, and the
    // shell's exit status arrives as error.number.
    std::thread batch([&] {
        platform::AppleScript::ErrorInfo error;
        script.executeAndReturnError(error);
        status = error.number;
    });
    char description[kLockFileDescriptionSize] = {};
    // The id file shows that the shell is running.
    EXPECT_TRUE(platform::RunLoop::runUntil([&] { return fs::exists(leftId); }, std::chrono::seconds(10)));
    EXPECT_EQ(lockFileTryAcquire(lockPath.c_str(), "mine", description).code, kLockFileHeld);
    EXPECT_STREQ(description, kInstallerDescription);
    EXPECT_EQ(readFile(lockPath), theirs);

    // A batch alone (its installer has gone) is given five seconds to end, off the main thread, and
    // the status says so. One that goes on is installing: the run that judged it held never takes
    // the lock, even once it ends. One that ends lets the step in, also after two seconds.
    const auto judged = std::make_shared<LockTask>(lockPath.string());
    Outcome judging;
    judged->setTaskDelegate(&judging);
    std::optional<LockFileStatus> verdict;
    // judge delivers a verdict without finishing the step. That verdict is kept, so the later run
    // of the same step reports it without looking again.
    judged->judge([&](const LockFileStatus& answer) { verdict = answer; });
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return verdict.has_value(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(verdict->held());
    EXPECT_EQ(judging.statuses, std::vector<std::string>{kWaitingForAnEarlierInstallationStatus});

    const auto late = std::make_shared<LockTask>(lockPath.string());
    // The go file appears after 2.5 s, so the shell ends while late is still waiting, and late
    // then takes the lock.
    platform::dispatch::afterMain(std::chrono::milliseconds(2500), [go] { writeFile(go, ""); });
    EXPECT_TRUE(run(late).finished);
    writeFile(go, "");

    // The batch has ended by now, yet the step that judged the lock held still refuses.
    const Outcome refused = run(judged);
    EXPECT_EQ(refused.error ? refused.error->localizedFailureReason() : "taken", "Other process is in progress");
    EXPECT_EQ(refused.error ? refused.error->localizedDescription() : "taken", kInstallerDescription);
    batch.join();
    EXPECT_EQ(status, 3);
    const pid_t left = std::stoi(readFile(leftId));
    // The background sleep is still alive, yet late took the lock, so what the shell leaves
    // running holds nothing.
    EXPECT_EQ(kill(left, 0), 0);
    EXPECT_EQ(readFile(lockPath), record(getpid(), platform::processName(getpid()), kInstallerDescription));
    // Ends the leftover sleep, which would otherwise outlive the test.
    kill(left, SIGKILL);
}

// An empty prefix gives the instances their road names only.
INSTANTIATE_TEST_SUITE_P(, BatchWaiter, testing::Values(testing_support::Road::Pkexec, testing_support::Road::Root),
                         testing::PrintToStringParamName());

// What stands at the path and is no regular file with one name is neither waited on, used nor
// changed: a FIFO would hold the caller, a link would make the lock write the linked file.
TEST_F(LockFileTest, NoRegularFileWithOneNameIsUsedOrChanged) {
    const fs::path victim = dir.path() / "someone-elses-file";
    const std::string ask = ". Please ask an administrator to remove it, and run the installer again.";
    for (const auto& [kind, advice] : std::vector<std::pair<std::string, std::string>>{
             {"symbolic link", "The installer could not open or create it: Too many levels of symbolic links. Please "
                               "make sure that every user may read and write this file, or ask an administrator to "
                               "remove it, and run the installer again."},
             {"FIFO", "The installer could not use it: it is a FIFO, not a regular file" + ask},
             {"hard link", "The installer could not use it: it is a hard link (the file has 2 names)" + ask}}) {
        SCOPED_TRACE(kind);
        fs::remove(lockPath);
        writeFile(victim, "precious");
        // Owner-only permissions let the test detect any change to the victim's mode as well as to
        // its contents.
        fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
        if (kind == "FIFO") {
            ASSERT_EQ(mkfifo(lockPath.c_str(), 0666), 0);
        } else if (kind == "hard link") {
            fs::create_hard_link(victim, lockPath);
        } else {
            fs::create_symlink(victim, lockPath);
        }
        // Each function returns its own cannot-open code instead of following or waiting on what
        // stands at the path.
        EXPECT_EQ(lockFileTryAcquire(lockPath.c_str(), "mine", nullptr).code, kLockFileCannotOpenForWriting);
        EXPECT_EQ(lockFileAcquireWait(lockPath.c_str(), "mine").code, kLockFileCannotOpenForWriting);
        EXPECT_EQ(lockFileCheck(lockPath.c_str(), nullptr).code, kLockFileCannotOpenForReading);
        EXPECT_EQ(lockFileRelease(lockPath.c_str()).code, kLockFileCannotOpenForRelease);

        const Outcome outcome = run(std::make_shared<LockTask>(lockPath.string()));
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(outcome.error->domain(), "LaunchTask");
        EXPECT_EQ(outcome.error->code(), -1);
        EXPECT_EQ(outcome.error->localizedDescription(), "Cannot use the lock file \"" + lockPath.string() + "\"");
        EXPECT_EQ(outcome.error->localizedRecoverySuggestion(), advice);
        EXPECT_FALSE(outcome.error->localizedFailureReason().has_value());

        const Outcome unlocked = run(std::make_shared<UnlockTask>(lockPath.string()));
        ASSERT_TRUE(unlocked.error.has_value());
        EXPECT_EQ(unlocked.error->domain(), "LaunchTask");
        EXPECT_EQ(unlocked.error->localizedDescription(), lockPath.string());
        EXPECT_EQ(unlocked.error->localizedFailureReason(), "Cannot unlock the lock file:");
        // Nor does a batch that would hold it while its shell runs start.
        platform::AppleScript batch("do shell script \"touch '" + (dir.path() / "ran").string() +
                                    "'\" with administrator privileges");
        batch.setHeldFile(lockPath.string());
        platform::AppleScript::ErrorInfo batchError;
        batch.executeAndReturnError(batchError);
        // rfind at position 0 checks that the message starts with this prefix.
        EXPECT_EQ(batchError.message.value_or("").rfind("Cannot run the shell: cannot lock ", 0), 0u);
        EXPECT_FALSE(fs::exists(dir.path() / "ran"));
        EXPECT_EQ(readFile(victim), "precious");
        EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }

    // A dangling link does not make the lock create the file it points to.
    fs::path missing = dir.path() / "missing";
    fs::remove(lockPath);
    // The link points to a path that does not exist.
    fs::create_symlink(missing, lockPath);
    EXPECT_EQ(lockFileTryAcquire(lockPath.c_str(), "mine", nullptr).code, kLockFileCannotOpenForWriting);
    EXPECT_FALSE(fs::exists(missing));
}

// Another process's flock lasts one operation: both steps try again meanwhile without holding the
// main thread, and a flock that outlasts the wait is named in an alert, as is a record that cannot
// be written.
TEST_F(LockFileTest, StepsWaitOutAShortFlockAndNameWhatKeepsThemFromTheFile) {
    using namespace std::chrono_literals;
    // A second open gives a separate open file description, and flock locks belong to open file
    // descriptions, so a flock taken here conflicts with the step's own flock even within one
    // process.
    const int other = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(other, 0);
    // The step must not report during execute. The block at 300 ms shows that the main thread
    // keeps turning while the step waits, and it removes the flock when released is true.
    auto stepAgainstFlock = [&](const std::shared_ptr<Task>& step, bool released) {
        flock(other, LOCK_EX);
        Outcome outcome;
        step->setTaskDelegate(&outcome);
        step->execute();
        EXPECT_EQ(outcome.reports, 0);
        bool mainThreadTurned = false;
        platform::dispatch::afterMain(300ms, [&] {
            mainThreadTurned = true;
            if (released) {
                flock(other, LOCK_UN);
            }
        });
        EXPECT_TRUE(platform::RunLoop::runUntil([&] { return outcome.reports > 0; }, 10s));
        EXPECT_TRUE(mainThreadTurned);
        // The waiting status is announced exactly once.
        EXPECT_EQ(outcome.statuses, std::vector<std::string>{kWaitingForTheLockFileStatus});
        flock(other, LOCK_UN);
        return outcome;
    };
    EXPECT_TRUE(stepAgainstFlock(std::make_shared<LockTask>(lockPath.string()), true).finished);
    EXPECT_EQ(readFile(lockPath), ownRecord(kInstallerDescription));
    EXPECT_TRUE(stepAgainstFlock(std::make_shared<UnlockTask>(lockPath.string()), true).finished);
    EXPECT_EQ(fs::file_size(lockPath), 0u);

    // A flock that outlasts the wait is named in an alert. The run waits once: the step that judged
    // the file locked reports that without looking again.
    const std::string title = "Cannot use the lock file \"" + lockPath.string() + "\"";
    flock(other, LOCK_EX);
    const auto kept = std::make_shared<LockTask>(lockPath.string());
    std::optional<LockFileStatus> verdict;
    kept->judge([&](const LockFileStatus& status) { verdict = status; });
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return verdict.has_value(); }, 10s));
    // The flock is still held when the verdict arrives, so the verdict is kCannotLock. It stays
    // that way even after the flock is removed below.
    EXPECT_EQ(verdict->code, kLockFileCannotLock);
    flock(other, LOCK_UN);
    close(other);
    const Outcome refused = run(kept);
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_EQ(refused.error->localizedDescription(), title);
    EXPECT_EQ(refused.error->localizedRecoverySuggestion(),
              "The installer could not lock it: Resource temporarily unavailable. Please wait a moment and run the "
              "installer again.");
    // The refused attempt leaves the file empty.
    EXPECT_EQ(fs::file_size(lockPath), 0u);

    // A file that may not grow stands for a full file system.
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    // Limits file size to 4 bytes, which is too small for a record. SIGXFSZ is ignored so that the
    // oversized write fails with EFBIG instead of ending the process. Both settings are restored
    // right after the step.
    const struct rlimit tiny = {4, limit.rlim_max};
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const Outcome full = run(std::make_shared<LockTask>(lockPath.string()));
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, previous);
    ASSERT_TRUE(full.error.has_value());
    EXPECT_EQ(full.error->localizedDescription(), title);
    EXPECT_EQ(full.error->localizedRecoverySuggestion(),
              "The installer could not write its record into it: File too large. Please check that the disk has free "
              "space and run the installer again.");
    // After the failed write the file is left empty.
    EXPECT_EQ(fs::file_size(lockPath), 0u);
}

TEST_F(LockFileTest, WaitingAcquireTakesTheLockOnceTheHolderEnds) {
    Child holder({"sleep", "30"});
    writeFile(lockPath, record(holder.pid(), "sleep", "Installation"));

    std::optional<int> result;
    // lockFileAcquireWait blocks until the holder ends, so it runs on its own thread.
    std::thread waiter([&] { result = lockFileAcquireWait(lockPath.c_str(), "waited").code; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // After 300 ms the holder's record is still in place, so the waiter has not taken the lock
    // early.
    EXPECT_EQ(readFile(lockPath), record(holder.pid(), "sleep", "Installation"));
    holder.end();
    waiter.join();
    EXPECT_EQ(result, kLockFileOk);
    EXPECT_EQ(readFile(lockPath), ownRecord("waited"));

    fs::remove(lockPath);
    // With no file present, the wait creates the file and takes the lock at once.
    EXPECT_EQ(lockFileAcquireWait(lockPath.c_str(), "created").code, kLockFileOk);
    EXPECT_EQ(readFile(lockPath), ownRecord("created"));
}

// Contenders that all try at once: exactly one takes the lock, the others see it held (or
// find it locked by flock at that very moment).
TEST_F(LockFileTest, RacingProcessesHaveExactlyOneWinner) {
    constexpr int contenders = 8;
    int go[2];
    int replies[2];
    int end[2];
    // Every pipe end is close-on-exec. The copies made by dup2 in the child are not, so each
    // contender keeps only its three assigned descriptors.
    ASSERT_EQ(pipe2(end, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(replies, O_CLOEXEC), 0);

    std::vector<pid_t> pids;
    for (int i = 0; i < contenders; ++i) {
        posix_spawn_file_actions_t actions;
        ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
        ASSERT_EQ(posix_spawn_file_actions_adddup2(&actions, go[0], STDIN_FILENO), 0);
        ASSERT_EQ(posix_spawn_file_actions_adddup2(&actions, replies[1], STDOUT_FILENO), 0);
        ASSERT_EQ(posix_spawn_file_actions_adddup2(&actions, end[0], 3), 0);
        std::string path = lockPath.string();
        char* argv[] = {const_cast<char*>(LOCK_CONTENDER_PATH), path.data(), nullptr};
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, LOCK_CONTENDER_PATH, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        pids.push_back(pid);
    }
    // Once the parent has closed its copies of these ends, closing end[1] later gives every
    // contender end-of-file on descriptor 3.
    close(go[0]);
    close(replies[1]);
    close(end[0]);

    std::string start(contenders, 'g');
    // Exactly one byte per contender, and each contender reads one, so all of them are released to
    // try at about the same time.
    ASSERT_EQ(write(go[1], start.data(), start.size()), contenders);
    std::string results;
    // Pipe reads may return fewer bytes than asked for, so reading repeats until there is one
    // reply byte per contender.
    while (results.size() < static_cast<std::size_t>(contenders)) {
        char buffer[contenders];
        ssize_t count = read(replies[0], buffer, sizeof buffer);
        ASSERT_GT(count, 0);
        results.append(buffer, count);
    }
    // Every contender has tried while all of them still run; now let them end.
    close(end[1]);
    close(go[1]);
    close(replies[0]);
    int winners = 0;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        int code = WEXITSTATUS(status);
        // A contender's exit status is its result code; a flock held at that moment appears as
        // kCannotLock.
        EXPECT_TRUE(code == kLockFileOk || code == kLockFileHeld || code == kLockFileCannotLock) << code;
        if (code == kLockFileOk) {
            ++winners;
            // The winner's record carries its own id and the process name lock_contender.
            EXPECT_EQ(readFile(lockPath), record(pid, "lock_contender", "Contender"));
        }
    }
    EXPECT_EQ(winners, 1);
}

}  // namespace
