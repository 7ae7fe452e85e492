/*
 * Takes the installation lock as a task step, or reports who keeps it. judge checks the file
 * without changing it and keeps any answer other than free as a verdict. execute then reports that
 * verdict without touching the file, or else tries once to take the lock. Both pass the same
 * _wait, so their retries share one time bound.
 */
#include "Lock/LockTask.h"

#include "Lock/LockFileStep.h"
#include "Logger/Logger.h"
#include "Tasks/StepEnd.h"
#include "platform/Dispatch.h"
#include "platform/Format.h"

namespace {

// Written into this run's record; a rival run that finds the lock held shows this text as its
// error.
constexpr const char* kOwnDescription = "Installation in progress, please try again later.";

// The advice when the lock file itself cannot be used: what failed, the reason, and what to do.
std::string fileFailureAdvice(const LockFileStatus& status) {
    using Failure = LockFileStatus::Failure;
    // For these two failures systemError is 0, so the file's kind or its count of names is the
    // only reason there is.
    const std::string reason = status.failure == Failure::NotRegular || status.failure == Failure::Linked
                                   ? status.reason()
                                   : platform::Error::posix(status.systemError).localizedDescription();
    switch (status.failure) {
        case Failure::Lock:
            return platform::format("The installer could not lock it: %@. Please wait a moment and run the installer "
                                    "again.", reason);
        case Failure::Write:
            return platform::format("The installer could not write its record into it: %@. Please check that the "
                                    "disk has free space and run the installer again.", reason);
        case Failure::NotRegular:
        case Failure::Linked:
            return platform::format("The installer could not use it: %@. Please ask an administrator to remove it, "
                                    "and run the installer again.", reason);
        // Open, and any failure without a case of its own, gets the advice about access rights.
        default:
            return platform::format("The installer could not open or create it: %@. Please make sure that every "
                                    "user may read and write this file, or ask an administrator to remove it, and "
                                    "run the installer again.", reason);
    }
}

}  // namespace

LockTask::LockTask(std::string lockFilePath) : _lockFilePath(std::move(lockFilePath)) {}

void LockTask::judge(std::function<void(const LockFileStatus&)> judged) {
    const std::string path = _lockFilePath;
    runLockFileOperation(
        *this, path, _wait, [path](char* holderDescription) { return lockFileCheck(path.c_str(), holderDescription); },
        [this, judged = std::move(judged)](const LockFileStatus& status, const std::string& holderDescription) {
            // Free (7) is not kept, because execute must still take the lock; held (6) or unusable
            // (5, 8) becomes the verdict.
            if (status.code != kLockFileFree) {
                _verdict = Verdict{status, holderDescription};
            }
            judged(status);
        });
}

void LockTask::execute() {
    // Example: judge met a live holder described as "Installation in progress, please try again
    // later." (6); execute reports that holder without opening the file again.
    if (_verdict) {
        // After execute has returned, as every answer: the window shows this step's status meanwhile.
        platform::dispatch::asyncMain([weakSelf = weak_from_this()] {
            if (const auto self = std::static_pointer_cast<LockTask>(weakSelf.lock())) {
                self->finish(self->_verdict->status, self->_verdict->holderDescription);
            }
        });
        return;
    }
    const std::string path = _lockFilePath;
    runLockFileOperation(
        *this, path, _wait,
        [path](char* holderDescription) {
            return lockFileTryAcquire(path.c_str(), kOwnDescription, holderDescription);
        },
        [this](const LockFileStatus& status, const std::string& holderDescription) {
            finish(status, holderDescription);
        });
}

void LockTask::finish(const LockFileStatus& status, const std::string& holderDescription) {
    if (status.code == kLockFileOk) {
        Logger::shared().logInfo("Installer successfully acquired the lock file: %@", _lockFilePath);
        reportStepEnd(this, std::nullopt);
        return;
    }
    // Of the held codes, only kLockFileHeld arrives here: neither lockFileTryAcquire nor
    // lockFileCheck returns 11 to 14.
    if (status.held()) {
        Logger::shared().logError("Other process is in progress: '%@'", holderDescription);
        // The holder's own description becomes the error's description, so the user reads what the
        // other run wrote.
        reportStepEnd(this, lockStepError(holderDescription, "Other process is in progress", std::nullopt));
        return;
    }
    // Reached for 4, 5 and 8: the record could not be written, the file read, or its flock taken.
    const std::string advice = fileFailureAdvice(status);
    Logger::shared().logError("Cannot use the lock file %@: %@", _lockFilePath, advice);
    reportStepEnd(this, lockStepError(platform::format("Cannot use the lock file \"%@\"", _lockFilePath), std::nullopt,
                                      advice));
}
