#pragma once

#include "Lock/LockFile.h"
#include "Tasks/Task.h"
#include "platform/Error.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

// The status a lock step shows while it waits for what holds the lock for a moment.
inline constexpr const char* kWaitingForTheLockFileStatus = "Waiting for the lock file...";
inline constexpr const char* kWaitingForAnEarlierInstallationStatus = "Waiting for an earlier installation to end...";

// Tries an operation on the lock file with a description buffer of 1024 bytes.
using LockFileOperation = std::function<LockFileStatus(char* holderDescription)>;
// Takes the answer and the holder's description (empty unless held).
using LockFileFinish = std::function<void(const LockFileStatus& status, const std::string& holderDescription)>;

// Runs an operation on the lock file at `path` for `step` (shared; called on the main thread),
// which never opens the file nor waits on it: the operation runs on a worker, within the run's
// `wait`. When a wait begins, it is logged and `step`'s delegate hears, on the main thread, a
// status that says what the step waits for (kWaitingFor...). `finish` runs on the main thread,
// exactly once, with the last answer, unless the step has gone by then; the step is kept alive
// while `finish` runs. When no worker can be started, `finish` runs at once, inside this call,
// with that as a flock that failed.
void runLockFileOperation(Task& step, const std::string& path, std::shared_ptr<LockFileWait> wait,
                          LockFileOperation operation, LockFileFinish finish);

// The failure of a lock step: domain "LaunchTask", code -1, with the given texts.
platform::Error lockStepError(std::string description, std::optional<std::string> failureReason,
                              std::optional<std::string> advice);
