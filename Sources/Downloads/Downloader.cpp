/*
 * Drives one component's download through a platform download session and turns its events into
 * the step's single report. execute checks the entry, accepts a file already in place, creates the
 * session and asks it for the tasks it still holds; attach then resumes an adopted task or makes a
 * fresh one, and start makes it the current task. The session's callbacks act only for that
 * current task and only before the report, so events from a replaced task or after the end are
 * dropped. Failures go through retry, which restarts the transfer on the main queue after a pause,
 * and every ending goes through finish.
 */
#include "Downloads/Downloader.h"

#include "Logger/Logger.h"
#include "Meters/Formatters.h"
#include "Statistics/StatisticsManager.h"
#include "Tasks/StepEnd.h"
#include "Tasks/TaskDelegate.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/FileManager.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

#include <cmath>
#include <system_error>

namespace fs = std::filesystem;
using platform::DownloadTask;

namespace {

std::string fileUrl(const fs::path& path) {
    return "file://" + path.string();
}

// Gives the session-task state names that the log lines show; a value outside the four cases gives
// an empty string.
const char* stateName(DownloadTask::State state) {
    switch (state) {
    case DownloadTask::State::Running:
        return "NSURLSessionTaskStateRunning";
    case DownloadTask::State::Suspended:
        return "NSURLSessionTaskStateSuspended";
    case DownloadTask::State::Canceling:
        return "NSURLSessionTaskStateCanceling";
    case DownloadTask::State::Completed:
        return "NSURLSessionTaskStateCompleted";
    }
    return "";
}

// Every alert of this step carries domain "Downloader" and code -1; the title becomes the
// description and the advice the recovery suggestion.
platform::Error downloaderError(std::string title, std::string advice) {
    platform::Error::Info info;
    info.localizedDescription = std::move(title);
    info.localizedRecoverySuggestion = std::move(advice);
    info.underlyingError = "Download error";
    return platform::Error("Downloader", -1, std::move(info));
}

}  // namespace

Downloader::Downloader(std::shared_ptr<DownloadableEntry> entry) : _entry(std::move(entry)) {}

// Goes through invalidate, which does nothing when no session was ever created, as when execute
// returned early.
Downloader::~Downloader() {
    invalidate();
}

std::string Downloader::status() {
    return "Downloading...";
}

void Downloader::invalidate() {
    if (_urlSession) {
        _urlSession->invalidateAndCancel();
    }
}

// A Settings hook takes precedence, which lets the statistics calls be replaced; unset, the shared
// statistics manager gets the code.
void Downloader::sendAction(std::int64_t code) const {
    if (_settings.sendAction) {
        _settings.sendAction(code);
    } else {
        StatisticsManager::shared().sendAction(code);
    }
}

void Downloader::execute() {
    platform::assertMainThread();
    // Both are reset so that the same downloader can be executed again after an earlier report.
    _reported = false;
    _retries = 0;
    if (!_entry->destinationUrl || !_entry->sourceUrl) {
        finish(downloaderError(platform::format("Cannot download \"%@\"", _entry->name),
                               "The installer's configuration names no address or no destination for it."));
        return;
    }
    const fs::path& destination = *_entry->destinationUrl;
    // Anything else there (a folder, a pipe, a link, someone else's file) is no download of ours.
    if (platform::isOwnRegularFile(destination)) {
        Logger::shared().logInfo("%@ already downloaded to '%@'", _entry->name, fileUrl(destination));
        finish(std::nullopt);
        return;
    }
    platform::DownloadSession::Configuration configuration;
    configuration.identifier =
        platform::format("%@.downloading.%@", platform::Bundle::mainBundle().bundleIdentifier(), _entry->name);
    configuration.stallLimit = _settings.stallLimit;
    configuration.minimumRate = _settings.minimumRate;
    configuration.rateWindow = _settings.rateWindow;
    // The size measured before the download; 0 stands for a size that was not stated.
    configuration.expectedLength = _fileSize > 0 ? _fileSize : -1;
    try {
        // Creation may throw system_error, for example when the session's thread cannot start; the
        // step then ends with an alert instead of leaving the pipeline waiting.
        _urlSession = platform::DownloadSession::create(configuration, this);
    } catch (const std::system_error& error) {
        Logger::shared().logError("Cannot start the download of %@: %@", _entry->name, error.what());
        finish(downloaderError(platform::format("Cannot download \"%@\"", _entry->name),
                               platform::format("The download could not be started: %@. Please close some "
                                                "programs and run the installer again.",
                                                error.code().message())));
        return;
    }
    // The session never answers once invalidated, and this downloader invalidates it before it goes.
    _urlSession->getTasks([this](const std::vector<std::shared_ptr<DownloadTask>>& tasks) { attach(tasks); });
    // The clock starts here and is not reset by retries, so the bandwidth figure also counts the
    // wait for the task list and any retry pauses.
    _startTime = std::chrono::steady_clock::now();
    sendAction(_entry->downloadStartStatus);
    Logger::shared().logInfo("%@ downloading started: %@", _entry->name, _entry->sourceUrl);
}

void Downloader::attach(const std::vector<std::shared_ptr<DownloadTask>>& tasks) {
    for (const auto& task : tasks) {
        Logger::shared().logInfo("state of download task = %@", stateName(task->state()));
    }
    // Every task the session still holds is logged first; with none, a fresh task is made for the
    // entry's address.
    if (tasks.empty()) {
        start(_urlSession->downloadTask(*_entry->sourceUrl));
        return;
    }
    // Nothing carries a transfer on outside the process: one an earlier run left is resumed here,
    // unless it fetched another address, which is dropped for a fresh start.
    const auto& adopted = tasks.front();
    if (adopted->originalUrl() != *_entry->sourceUrl) {
        adopted->cancel();
        start(_urlSession->downloadTask(*_entry->sourceUrl));
        return;
    }
    start(adopted);
}

void Downloader::start(std::shared_ptr<DownloadTask> task) {
    // Replacing _task is what makes the callbacks ignore the earlier task from now on, since they
    // compare against it by address.
    _task = std::move(task);
    _task->resume();
}

void Downloader::downloadTaskDidWriteData(DownloadTask& task, std::int64_t, std::int64_t totalBytesWritten,
                                          std::int64_t totalBytesExpectedToWrite) {
    // Events from a task other than the current one, or after the report, change nothing.
    if (&task != _task.get() || _reported) {
        return;
    }
    // A positive expected total replaces the measured size, so totalProgress follows what the
    // server reports; 0 or -1 keeps the old value.
    if (totalBytesExpectedToWrite > 0) {
        _fileSize = totalBytesExpectedToWrite;
    }
    auto* delegate = taskDelegate();
    if (delegate == nullptr) {
        return;
    }
    // The delegate turns this task's byte count into the figure shown as done; its result is cast
    // down to whole bytes for the label.
    const double accumulated = delegate->taskDidUpdateProgress(this, static_cast<double>(totalBytesWritten));
    const auto done = static_cast<std::uint64_t>(accumulated);
    // A total that is not known (-1) is no number to show.
    const std::string value = platform::format(
        "(%@ / %@)", Formatters::stringFromBytes(static_cast<std::int64_t>(done)),
        _totalDownloadSize >= 0 ? Formatters::stringFromBytes(_totalDownloadSize) : std::string("size unknown"));
    delegate->taskDidUpdateProgressLabelWithValue(this, "Downloading Game:", value);
}

void Downloader::downloadTaskDidResumeAtOffset(DownloadTask&, std::int64_t offset, std::int64_t expectedTotalBytes) {
    Logger::shared().logInfo("URLSession: didResumeAtOffset = %lld, expectedTotalBytes = %lld", offset,
                             expectedTotalBytes);
}

void Downloader::downloadTaskDidFinishDownloadingToUrl(DownloadTask& task, const fs::path& location) {
    if (&task != _task.get() || _reported) {
        return;
    }
    // Elapsed seconds, negated; only the magnitude is used below.
    const double interval =
        -std::chrono::duration<double>(std::chrono::steady_clock::now() - _startTime).count();
    Logger::shared().logInfo("Downloading finished: %@, location: %@", task.originalUrl(), fileUrl(location));
    const fs::path& destination = *_entry->destinationUrl;
    std::optional<platform::Error> ignored;
    platform::removeFileOrLink(destination, ignored);  // a folder there makes the move fail
    // moveItem hands back an error instead of throwing; on failure the step ends and no finish
    // status or bandwidth is sent.
    if (const auto error = platform::moveItem(location, destination)) {
        Logger::shared().logError("Cannot move the downloaded file to '%@': %@", fileUrl(destination), *error);
        finish(downloaderError(
            platform::format("Cannot save \"%@\"", _entry->name),
            platform::format("The downloaded file could not be moved to %@: %@. Please check the free disk space "
                             "and run the installer again.",
                             destination, error->localizedDescription())));
        return;
    }
    Logger::shared().logInfo("Moved file to '%@'", fileUrl(destination));
    // A size the server never stated (-1) gives no bandwidth rather than a wrapped-around figure.
    if (std::fabs(interval) > 0.001 && _fileSize >= 0) {
        const auto bandwidth = static_cast<std::uint64_t>(static_cast<double>(_fileSize) / std::fabs(interval));
        platform::nsLog("FileSize=%ld, Time interval=%lf: BandWidth=%lu", _fileSize, interval, bandwidth);
        if (_settings.sendSystemInfo) {
            _settings.sendSystemInfo(bandwidth);
        } else {
            StatisticsManager::shared().sendSystemInfo(bandwidth);
        }
    }
    // The finish status is sent only after the file is in place, then the step reports success.
    sendAction(_entry->downloadFinishStatus);
    finish(std::nullopt);
}

void Downloader::taskDidCompleteWithError(DownloadTask& task, const std::optional<platform::Error>& error,
                                          const std::optional<std::string>& resumeData) {
    // A completion without error needs nothing here: success is handled when the file is
    // delivered.
    if (!error) {
        return;
    }
    // Resume data is logged for any failing task, before the checks on which task it is.
    Logger::shared().logInfo("!!! Available downloading resume !!!\n %@", resumeData);
    // Only the transfer in hand is tried again: an adopted one that was dropped has been replaced.
    if (&task != _task.get() || _reported) {
        return;
    }
    // No room for the file: trying again would fetch it only to find the same full disk.
    if (const auto shortage = task.spaceShortage()) {
        Logger::shared().logError("Downloading %@ failed: %@", *_entry->sourceUrl, *error);
        const std::string available = Formatters::stringFromBytes(shortage->available);
        const std::string folder = _urlSession->storageDirectory().string();
        // A negative needed size means the amount is not known, so that message says only how much
        // is free.
        finish(downloaderError(
            platform::format("Cannot save \"%@\"", _entry->name),
            shortage->needed >= 0
                ? platform::format("The download needs %@ in %@, where %@ is free. Please free some disk space and "
                                   "run the installer again.",
                                   Formatters::stringFromBytes(shortage->needed), folder, available)
                : platform::format("The download needs more than the %@ free in %@. Please free some disk space "
                                   "and run the installer again.",
                                   available, folder)));
        return;
    }
    retry(resumeData, *error);
}

void Downloader::downloadSessionDidDiscardRecord(const std::string& reason) {
    Logger::shared().logWarn("Download record discarded: %@", reason);
}

// A failed transfer is tried again from its partial file after a growing pause; when the pauses
// are used up the step fails with an alert the user can act on, instead of waiting for ever.
void Downloader::retry(const std::optional<std::string>& resumeData, const platform::Error& error) {
    const std::string& source = *_entry->sourceUrl;
    // With the default four pauses of 1, 2, 4 and 8 s, failures one to four are retried and the
    // fifth ends the step.
    if (_retries >= _settings.retryPauses.size()) {
        Logger::shared().logError("Downloading %@ failed: %@", source, error);
        // The transfer's own files failed (a full disk, a folder that cannot be written): the
        // network is not to blame.
        if (error.domain() == "NSPOSIXErrorDomain") {
            finish(downloaderError(
                platform::format("Cannot save \"%@\"", _entry->name),
                platform::format("The download could not be written to %@: %@. Please check that the disk has free "
                                 "space and can be written to, and run the installer again.",
                                 _urlSession->storageDirectory(), error.localizedDescription())));
            return;
        }
        finish(downloaderError(
            platform::format("Cannot download \"%@\"", _entry->name),
            platform::format("The download from %@ failed: %@. Please check your internet connection and run the "
                             "installer again.",
                             source, error.localizedDescription())));
        return;
    }
    // The index is read before the increment, so the log counts from 1: the first retry waits
    // retryPauses[0] and logs "1 of 4".
    const auto pause = _settings.retryPauses[_retries++];
    Logger::shared().logWarn("Downloading %@ failed: %@. Trying again in %lld ms (%lu of %lu)", source, error,
                             static_cast<long long>(pause.count()), _retries, _settings.retryPauses.size());
    // Only a weak pointer is held during the pause: a downloader released meanwhile is not kept
    // alive, and one that has reported since does not start again.
    std::weak_ptr<Task> weak = weak_from_this();
    platform::dispatch::afterMain(pause, [weak, resumeData] {
        const auto self = std::static_pointer_cast<Downloader>(weak.lock());
        if (!self || self->_reported) {
            return;
        }
        // Resume data continues from the partial file; without it the transfer starts over from
        // the address.
        self->start(resumeData ? self->_urlSession->downloadTaskWithResumeData(*resumeData)
                               : self->_urlSession->downloadTask(*self->_entry->sourceUrl));
    });
}

void Downloader::finish(const std::optional<platform::Error>& error) {
    // The guard keeps the report single, and setting _reported also silences every later session
    // event for this run.
    if (_reported) {
        return;
    }
    _reported = true;
    reportStepEnd(this, error);
}
