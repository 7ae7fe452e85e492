#pragma once

#include "Lock/LockFile.h"
#include "Tasks/Task.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

// The first step of an installation: takes the machine-wide lock file, or fails when another
// installation holds it ("Other process is in progress", with the holder's description) or when
// the file itself cannot be used (an alert naming the file and what is wrong with it).
//
// Called on the main thread, which never opens the lock file nor waits on it: every look at the
// file happens on a worker, and the answers come back on the main thread. The run waits once (one
// LockFileWait for judge and execute): while it waits, the delegate hears a status that says what
// for. Create with std::make_shared: a step that has gone hears no answer and reports nothing.
class LockTask : public Task {
public:
    explicit LockTask(std::string lockFilePath);

    // Reports once, on the main thread, after execute has returned: once the file was looked at on
    // a worker, or with what judge found when the lock was not free. When no worker can be
    // started, it reports that failure from inside execute.
    void execute() override;
    void invalidate() override {}
    double totalProgress() override { return 0; }
    std::string status() override { return "Checking if other installing is allowed..."; }
    bool knownRemainingTime() override { return false; }

    // Judges the lock before the run touches anything an installation uses (its download, its
    // progress file): held, free, or unusable, after the run's wait. `judged` gets the answer on
    // the main thread (not when this step has gone); from inside this call when no worker can be
    // started. An answer other than free is also this step's: execute reports it without looking
    // again, so a run that left another installation's files alone never takes the lock, should it
    // be let go meanwhile.
    void judge(std::function<void(const LockFileStatus&)> judged);

    const std::string& lockFilePath() const { return _lockFilePath; }
    void setLockFilePath(std::string path) { _lockFilePath = std::move(path); }

private:
    struct Verdict {
        LockFileStatus status;
        std::string holderDescription;
    };

    void finish(const LockFileStatus& status, const std::string& holderDescription);

    std::string _lockFilePath;
    std::shared_ptr<LockFileWait> _wait = std::make_shared<LockFileWait>();
    // What judge found when it was not free.
    std::optional<Verdict> _verdict;
};
