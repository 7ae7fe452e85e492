/*
 * Moves a lock-file operation off the main thread and brings its answers back.
 * runLockFileOperation posts the operation to a worker, where the shared LockFileWait retries it.
 * Each change of wait kind is posted to announceWait, and the last answer is posted to finish, on
 * the main thread and only while the step still exists.
 */
#include "Lock/LockFileStep.h"

#include "Logger/Logger.h"
#include "Tasks/TaskDelegate.h"
#include "platform/Application.h"
#include "platform/Dispatch.h"
#include "platform/RunLoop.h"

#include <system_error>

namespace {

// Logs the wait and shows what the step waits for.
void announceWait(const std::weak_ptr<Task>& weakStep, const std::string& path, bool forABatch) {
    if (forABatch) {
        Logger::shared().logInfo("The lock file %@ is kept only by the administrator batch of an installer that has "
                                 "ended; waiting a few seconds for the batch to end.", path);
    } else {
        Logger::shared().logInfo("The lock file %@ is in use by another process for a moment; trying again.", path);
    }
    // The step may have gone while this was queued; then the wait is only logged.
    const auto step = weakStep.lock();
    TaskDelegate* observer = step ? step->taskDelegate() : nullptr;
    // No status reaches a delegate while the application terminates.
    if (observer != nullptr && !platform::Application::isTerminating()) {
        observer->taskDidStartWithStatus(step.get(), forABatch ? kWaitingForAnEarlierInstallationStatus
                                                               : kWaitingForTheLockFileStatus);
    }
}

}  // namespace

void runLockFileOperation(Task& step, const std::string& path, std::shared_ptr<LockFileWait> wait,
                          LockFileOperation operation, LockFileFinish finish) {
    platform::assertMainThread();
    // Only a weak reference crosses to the worker, so a pending operation does not keep the step
    // alive.
    std::weak_ptr<Task> weakStep = step.weak_from_this();
    try {
        platform::dispatch::asyncGlobal([weakStep, path, wait, operation = std::move(operation), finish] {
            char holderDescription[kLockFileDescriptionSize] = {};
            const LockFileStatus status = wait->run(
                [&] {
                    // Each try starts from an empty description, so text a holder left on an
                    // earlier try cannot reach a later answer that is free or unusable.
                    holderDescription[0] = '\0';
                    return operation(holderDescription);
                },
                [&](const LockFileStatus& waiting) {
                    platform::dispatch::asyncMain([weakStep, path, forABatch = waiting.heldByBatchAlone] {
                        announceWait(weakStep, path, forABatch);
                    });
                });
            // The buffer lives on the worker's stack, so its text is copied before it crosses to
            // the main thread.
            platform::dispatch::asyncMain([weakStep, finish, status, description = std::string(holderDescription)] {
                if (const auto keep = weakStep.lock()) {
                    finish(status, description);
                }
            });
        });
    } catch (const std::system_error& error) {
        LockFileStatus status;
        status.code = kLockFileCannotLock;
        status.failure = LockFileStatus::Failure::Lock;
        // Reported as a flock that failed, with the thrown error's code as its errno; finish runs
        // here, before this call returns.
        status.systemError = error.code().value();
        finish(status, std::string());
    }
}

platform::Error lockStepError(std::string description, std::optional<std::string> failureReason,
                              std::optional<std::string> advice) {
    // The domain and code are the same for every lock-step failure; only the texts tell failures
    // apart.
    return platform::Error("LaunchTask", -1,
                           {.localizedDescription = std::move(description),
                            .localizedFailureReason = std::move(failureReason),
                            .localizedRecoverySuggestion = std::move(advice),
                            .underlyingError = std::nullopt});
}
