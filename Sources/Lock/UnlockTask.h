#pragma once

#include "Tasks/Task.h"

#include <string>

// Gives the machine-wide lock file back after the administrator batch.
//
// Called on the main thread, which never opens the lock file nor waits on it: the release happens
// on a worker, waiting up to 2 seconds while another process holds the file's flock for a moment
// (the delegate then hears a status that says so), and the one report follows on the main thread
// (from inside execute when no worker can be started).
// Create with std::make_shared: a step that has gone hears no answer and reports nothing.
class UnlockTask : public Task {
public:
    explicit UnlockTask(std::string lockFilePath);

    void execute() override;
    void invalidate() override {}
    double totalProgress() override { return 0; }
    std::string status() override { return "Unlocking the lock file..."; }
    bool knownRemainingTime() override { return false; }

    const std::string& lockFilePath() const { return _lockFilePath; }
    void setLockFilePath(std::string path) { _lockFilePath = std::move(path); }

private:
    void finish(int result);

    std::string _lockFilePath;
};
