/*
 * Releases the lock file on a worker and turns the outcome into the step's single report: no error
 * for kLockFileOk, otherwise an error naming the path.
 */
#include "Lock/UnlockTask.h"

#include "Lock/LockFileStep.h"
#include "Logger/Logger.h"
#include "Tasks/StepEnd.h"

UnlockTask::UnlockTask(std::string lockFilePath) : _lockFilePath(std::move(lockFilePath)) {}

void UnlockTask::execute() {
    // The worker's closure captures this copy, so a later setLockFilePath cannot change the path
    // being released.
    const std::string path = _lockFilePath;
    runLockFileOperation(
        *this, path, std::make_shared<LockFileWait>(), [path](char*) { return lockFileRelease(path.c_str()); },
        [this](const LockFileStatus& status, const std::string&) { finish(status.code); });
}

void UnlockTask::finish(int result) {
    // Any code other than kLockFileOk counts as failure.
    if (result == kLockFileOk) {
        Logger::shared().logInfo("Installer successfully unlock the lock file: %@", _lockFilePath);
        reportStepEnd(this, std::nullopt);
        return;
    }
    Logger::shared().logError("Cannot unlock the lock file: '%@'", _lockFilePath);
    reportStepEnd(this, lockStepError(_lockFilePath, "Cannot unlock the lock file:", std::nullopt));
}
