#include "Pipeline/MainTask.h"

#include "Lock/LockFile.h"
#include "Lock/LockTask.h"
#include "Lock/UnlockTask.h"
#include "Logger/Logger.h"
#include "Pipeline/LaunchTask.h"
#include "Pipeline/RemoteNames.h"
#include "Pipeline/RootTask.h"
#include "Statistics/PlatformInfo.h"
#include "Statistics/StatisticsManager.h"
#include "Tasks/ScriptTask.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Format.h"
#include "platform/Http.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <utility>

using platform::json::Value;

namespace {

constexpr const char* kConfigsFile = "Configs/Configs.json";
constexpr double kSemaphoreWeight = 10000;
constexpr double kWaitForDownloadWeight = 10000;
constexpr double kComponentInstallWeight = 200000000;
constexpr double kApplicationCopyWeight = 10000000;
constexpr double kLaunchWeight = 800000000;

std::optional<std::string> stringMember(const std::optional<Value>& object, const char* key) {
    return object ? object->stringMember(key) : std::nullopt;
}

std::optional<Value> objectMember(const std::optional<Value>& object, const char* key) {
    return object ? object->objectMember(key) : std::nullopt;
}

std::string installedApplicationPath(const std::string& name) {
    return (platform::paths::homeDirectory() / "Applications/Ravelune" / platform::format("%@.app", name)).string();
}

// A shell step whose arguments are given at creation, so that they are quoted for the batch.
template <typename Step = BashTask>
std::shared_ptr<Step> batchStep(const std::string& name, double weight, const std::vector<std::string>& arguments) {
    auto step = std::make_shared<Step>("/bin/bash", arguments);
    step->setName(name);
    step->setEstimated(weight);
    return step;
}

// A script step whose arguments are set after creation, so that they go unquoted.
std::shared_ptr<ScriptTask> scriptStep(const std::string& name, double weight, const std::vector<std::string>& arguments) {
    auto step = std::make_shared<ScriptTask>("/bin/bash", std::vector<std::string>{});
    step->setName(name);
    step->setEstimated(weight);
    step->setArguments(arguments);
    return step;
}

}  // namespace

std::string MainTask::absolutePathForLocalPath(const std::string& localPath) {
    return DownloadableEntry::absolutePathForLocalPath(localPath);
}

MainTask::RemoteDocument MainTask::jsonDict(const std::filesystem::path& configsFile) {
    const auto url = stringMember(Value::parseFile(configsFile), "jsonUrl");
    if (!url) {
        return {std::nullopt, platform::format("No \"jsonUrl\" in %@", configsFile)};
    }
    // Bounded, unlike the platform's plain load: a silent server must not hold the start for ever.
    platform::http::Request request;
    request.url = *url;
    request.connectTimeout = std::chrono::seconds(10);
    request.timeout = std::chrono::seconds(30);
    request.maxBodyBytes = 1024 * 1024;
    const platform::http::Response response = platform::http::sendSynchronousRequest(request);
    if (response.error || response.statusCode < 200 || response.statusCode > 299) {
        return {std::nullopt, platform::format("Cannot load the remote configuration %@: %@", *url,
                                               response.error ? response.error->localizedDescription()
                                                              : platform::format("HTTP status %ld", response.statusCode))};
    }
    auto document = Value::parse(response.body);
    if (!document || !document->isObject()) {
        return {std::nullopt, platform::format("The remote configuration %@ is no JSON object", *url)};
    }
    return {std::move(document), std::string()};
}

void MainTask::failBeforeStart() {
    Logger::shared().logError("The remote configuration names no application or no shortcut; nothing is installed.");
    const platform::Error error(
        "LaunchTask", -1,
        {.localizedDescription = "The installer could not read its configuration from the server",
         .localizedFailureReason = std::nullopt,
         .localizedRecoverySuggestion = "Please, check your internet connection and run the installer again.",
         .underlyingError = std::nullopt});
    if (TaskDelegate* observer = taskDelegate()) {
        observer->taskFinishedWithError(this, error);
    }
}

void MainTask::execute() {
    platform::assertMainThread();
    buildPipeline([this](bool built) {
        if (built) {
            TaskSequence::execute();
        }
    });
}

template <typename Result>
void MainTask::offMainThread(std::function<Result()> work, std::function<void(MainTask&, Result)> then) {
    std::weak_ptr<MainTask> weakSelf = std::static_pointer_cast<MainTask>(shared_from_this());
    platform::dispatch::asyncGlobal([weakSelf, work = std::move(work), then = std::move(then)] {
        platform::dispatch::asyncMain([weakSelf, then, result = work()] {
            // Nobody waits for a late answer: the window closed meanwhile ends the run at once.
            const auto self = weakSelf.lock();
            if (self && !platform::Application::isTerminating()) {
                then(*self, result);
            }
        });
    });
}

// Four stages, each on the main thread: the remote document (fetched on a worker), the values
// and statistics it gives, the components the checkers find missing (checked on a worker), and
// the steps.
void MainTask::buildPipeline(BuiltHandler built) {
    platform::assertMainThread();
    const std::filesystem::path configs = platform::Bundle::mainBundle().resourcePath() / kConfigsFile;
    offMainThread<RemoteDocument>([configs] { return jsonDict(configs); },
                                  [built = std::move(built)](MainTask& self, const RemoteDocument& remote) {
                                      self.takeRemoteDocument(remote, built);
                                  });
}

void MainTask::takeRemoteDocument(const RemoteDocument& remote, const BuiltHandler& built) {
    platform::assertMainThread();
    if (!remote.failure.empty()) {
        Logger::shared().logError("%@", remote.failure);
    }
    // One document serves all four values.
    const std::optional<Value>& document = remote.document;
    _publisher = RemoteNames::cleanedText(stringMember(document, "Publisher").value_or(""));
    sendStartStatistics(stringMember(document, "ReferrerUrl"));

    const Names names{RemoteNames::cleanedName(stringMember(document, "AppName").value_or("")),
                      RemoteNames::cleanedName(stringMember(objectMember(document, "UrlShortcut"), "Caption").value_or(""))};
    if (!RemoteNames::isUsableName(names.appName) || !RemoteNames::isUsableName(names.caption)) {
        failBeforeStart();
        built(false);
        return;
    }
    _lockTask = std::make_shared<LockTask>(_lockFilePath);
    // The window hears what the run waits for while the lock is judged, before the step runs.
    _lockTask->setTaskDelegate(this);
    addTask(_lockTask);
    findNeededComponents([this, names, built](const std::vector<std::shared_ptr<DownloadableEntry>>& needed) {
        addSteps(needed, names);
        built(true);
    });
}

void MainTask::sendStartStatistics(const std::optional<std::string>& referrer) {
    StatisticsManager& statistics = StatisticsManager::shared();
    statistics.setReferrerUrl(referrer.value_or(""));
    statistics.sendAction(22);
    statistics.sendSystemInfo(0);
}

void MainTask::findNeededComponents(std::function<void(std::vector<std::shared_ptr<DownloadableEntry>>)> found) {
    // Parsing the components deletes what an earlier run left at their destinations, and the
    // window empties the batch's progress file: never while another installation may run, whose
    // files those may be. A lock that cannot be judged counts as held; the lock step then fails
    // with what was found.
    std::weak_ptr<MainTask> weakSelf = std::static_pointer_cast<MainTask>(shared_from_this());
    _lockTask->judge([weakSelf, found = std::move(found)](const LockFileStatus& status) {
        const auto self = weakSelf.lock();
        if (!self || platform::Application::isTerminating()) {
            return;
        }
        if (status.code != kLockFileFree) {
            Logger::shared().logWarn("Another installer holds %@, or it cannot be used; the components are left as "
                                     "they are.", self->_lockFilePath);
            found({});
            return;
        }
        if (self->_delegate != nullptr) {
            self->_delegate->mainTaskFoundTheLockFree(self.get());
        }
        self->findNeededComponentsOnceJudged(found);
    });
}

void MainTask::findNeededComponentsOnceJudged(
    const std::function<void(std::vector<std::shared_ptr<DownloadableEntry>>)>& found) {
    const auto entries = DownloadableEntry::entriesFromFile(kConfigsFile);
    std::vector<std::optional<std::string>> checkers;
    for (const auto& entry : entries) {
        checkers.push_back(entry->absoluteCheckerPath());
    }
    // One after another, in configuration order, as a login shell each: seconds on a slow profile.
    using Outputs = std::vector<std::string>;
    offMainThread<Outputs>(
        [checkers] {
            Outputs outputs;
            for (const auto& checker : checkers) {
                outputs.push_back(DownloadableEntry::runChecker(checker));
            }
            return outputs;
        },
        [entries, found](MainTask&, const Outputs& outputs) {
            std::vector<std::shared_ptr<DownloadableEntry>> needed;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (!entries[i]->isUpToDate(outputs[i])) {
                    needed.push_back(entries[i]);
                }
            }
            found(needed);
        });
}

void MainTask::addSteps(const std::vector<std::shared_ptr<DownloadableEntry>>& needed, const Names& names) {
    std::vector<std::string> urls;
    for (const auto& entry : needed) {
        urls.push_back(entry->sourceUrl.value_or(""));
    }
    _fileSizeFetcher = std::make_shared<FileSizeFetcher>(urls);
    _fileSizeFetcher->setDelegate(this);
    addTask(_fileSizeFetcher);

    auto batch = std::make_shared<RootTask>();
    _batch = batch;
    batch->setBackgroundProcess(true);
    batch->setLockFilePath(_lockFilePath);
    batch->setEndHandler([weakSelf = weak_from_this()] {
        if (auto self = std::static_pointer_cast<MainTask>(weakSelf.lock())) {
            self->batchEnded();
        }
    });
    addTask(batch);

    _downloaders.clear();
    for (const auto& entry : needed) {
        auto downloader = std::make_shared<Downloader>(entry);
        _downloaders.push_back(downloader);
        addTask(downloader);
    }
    const std::string version = PlatformInfo::appVersion();
    _semaphoreStep = scriptStep("Create Semaphore", kSemaphoreWeight,
                                {absolutePathForLocalPath("../Scripts/create_semaphore.sh"), "SUCCESS", version});
    addTask(_semaphoreStep);

    addBatchSteps(*batch, needed, names, version);
    addClosingSteps(batch->totalProgress(), names.appName, version);
}

void MainTask::addBatchSteps(RootTask& batch, const std::vector<std::shared_ptr<DownloadableEntry>>& needed,
                             const Names& names, const std::string& version) {
    const std::string user = platform::userName();
    const std::string marker = (platform::paths::applicationSupportDirectory() / "installer.wait").string();
    const std::string progressFile = RootTask::progressCatcherPath().string();
    const std::string resources = platform::Bundle::mainBundle().resourcePath().string();

    batch.addBashTask(batchStep("Checking if KEXT installation is possible", 0,
                                {absolutePathForLocalPath("../SkelCheck/skel_checker.sh")}));
    batch.addBashTask(batchStep<ScriptTask>(
        "Waiting when download finished", kWaitForDownloadWeight,
        {absolutePathForLocalPath("../Scripts/wait_for_download.sh"), user, version, marker, progressFile}));
    for (const auto& entry : needed) {
        batch.addBashTask(batchStep(entry->name, kComponentInstallWeight,
                                    {entry->installerPath().value_or(""),
                                     entry->destinationUrl.value_or(std::filesystem::path()).string(), user, version,
                                     marker, progressFile}));
    }
    batch.addBashTask(batchStep("Copying app and changing attributes", kApplicationCopyWeight,
                                {absolutePathForLocalPath("../Scripts/prepare_app.sh"),
                                 platform::format("%@/Runner.app/.", resources), installedApplicationPath(names.appName),
                                 user, version, progressFile}));
    batch.addBashTask(batchStep("Create URL shortcut App", kApplicationCopyWeight,
                                {absolutePathForLocalPath("../Scripts/prepare_app.sh"),
                                 platform::format("%@/UrlShortcutApplication.app/.", resources),
                                 installedApplicationPath(names.caption), user, version, progressFile}));
}

// The steps that wait for the batch: registering the disk (its slot filled by the batch's
// progress), unlocking, launching.
void MainTask::addClosingSteps(double batchWeight, const std::string& appName, const std::string& version) {
    auto registerDisk = scriptStep("Register user's vdi", batchWeight,
                                   {"/Library/Ravelune/install_user.sh", version, RootTask::progressCatcherPath().string()});
    registerDisk->setWaitForBackgroundProcess(true);
    addTask(registerDisk);

    _unlockTask = std::make_shared<UnlockTask>(_lockFilePath);
    _unlockTask->setWaitForBackgroundProcess(true);
    addTask(_unlockTask);

    auto launch = std::make_shared<LaunchTask>(appName);
    launch->setWaitForBackgroundProcess(true);
    launch->setEstimated(kLaunchWeight);
    addTask(launch);
}

void MainTask::executionFinishedOfTask(Task* task) {
    if (task != nullptr && task == _lockTask.get()) {
        _holdsLock = true;
        // A marker left by a killed earlier run would let the batch go on before this run's
        // downloads exist. Every run removes its own before it gives the lock back, so what is
        // found now is nobody's.
        terminateRootTask();
    }
    if (task != nullptr && task == _unlockTask.get()) {
        _holdsLock = false;
    }
    const bool semaphoreEnded = task != nullptr && task == _semaphoreStep.get();
    TaskSequence::executionFinishedOfTask(task);
    if (semaphoreEnded) {
        _semaphore = SemaphoreState::Written;
        settleEnding();
    }
    holdEndingWhileTheBatchMayInstall();
    if (_endingHeld && _endRequested) {
        // The next step's status would hide the notice.
        showCannotStopNow();
    }
}

void MainTask::taskFinishedWithError(Task* task, const platform::Error& error) {
    if (task != nullptr && task == _semaphoreStep.get()) {
        // No marker of this run: its batch fails once the installer has gone, so nothing holds the ending.
        _semaphore = SemaphoreState::Failed;
        settleEnding();
        if (platform::Application::isTerminating()) {
            return;
        }
    }
    TaskSequence::taskFinishedWithError(task, error);
}

bool MainTask::cancelBatchPrompt() {
    platform::assertMainThread();
    if (_batchCancelled) {
        return true;
    }
    if (!_batch || _batchEnded || !_batch->cancelPrompt()) {
        return false;
    }
    _batchCancelled = true;
    Logger::shared().logInfo(
        "The administrator batch was stopped before it started, its password prompt with it; nothing is installed.");
    return true;
}

void MainTask::holdEndingWhileTheBatchMayInstall() {
    // "Create Semaphore" writes this run's marker, after which the batch may pass its wait step at
    // any moment; a batch that has passed it cannot be stopped, and the installer that started it
    // stays (with the lock) until it ends. The script itself is waited for (or ended) whatever
    // the batch does, so that no marker of this run is written after the run removed it.
    if (_endingHeld || _semaphore != SemaphoreState::NotStarted || !currentTask || currentTask != _semaphoreStep) {
        return;
    }
    _semaphore = SemaphoreState::Running;
    _endingHeld = true;
    platform::Application::holdTermination([weakSelf = weak_from_this()] {
        if (auto self = std::static_pointer_cast<MainTask>(weakSelf.lock())) {
            self->endingRequested();
        }
    });
}

void MainTask::endingRequested() {
    _endRequested = true;
    // Until the batch has started with administrator rights, its prompt ends with the run.
    if (cancelBatchPrompt() || _batchEnded) {
        if (_semaphore == SemaphoreState::Running) {
            // Its end settles the ending.
            _semaphoreStep->invalidate();
            return;
        }
        settleEnding();
        return;
    }
    Logger::shared().logInfo("%@", kCannotStopNowText);
    showCannotStopNow();
}

void MainTask::showCannotStopNow() {
    if (TaskDelegate* observer = taskDelegate()) {
        observer->taskDidStartWithStatus(currentTask.get(), kCannotStopNowText);
    }
}

void MainTask::settleEnding() {
    if (_semaphore == SemaphoreState::Running) {
        return;
    }
    const bool batchOver = _batchEnded || _batchCancelled;
    if (batchOver) {
        // Nobody waits for this run's marker any more, and its writer has ended. It goes now,
        // while this run still holds the lock: once the lock is given back, the next run of this
        // user may write its own there.
        terminateRootTask();
    }
    if (_endingHeld && (batchOver || _semaphore == SemaphoreState::Failed)) {
        // An ending asked for meanwhile happens now; the batch's report then reaches nobody.
        _endingHeld = false;
        platform::Application::releaseTermination();
    }
}

void MainTask::batchEnded() {
    platform::assertMainThread();
    _batchEnded = true;
    settleEnding();
}

void MainTask::invalidate() {
    TaskSequence::invalidate();
    if (!isFinished()) {
        StatisticsManager::shared().sendAction(36);
    }
}

void MainTask::fileSizeFetcherDidCalculateFileSizesForUrls(FileSizeFetcher*, const std::vector<std::int64_t>& sizes,
                                                           const std::vector<std::string>&) {
    platform::assertMainThread();
    // One size per downloader is expected; a list of another length is used as far as both go.
    const std::size_t count = std::min(sizes.size(), _downloaders.size());
    if (sizes.size() != _downloaders.size()) {
        Logger::shared().logError("Got %lu sizes for %lu downloads; using the first %lu.", sizes.size(),
                                  _downloaders.size(), count);
    }
    std::int64_t total = 0;
    bool unknown = false;
    for (std::size_t i = 0; i < count; ++i) {
        // An unknown size (-1) weighs nothing until the transfer learns it; the total is then unknown.
        unknown = unknown || sizes[i] < 0;
        const std::int64_t size = std::max<std::int64_t>(sizes[i], 0);
        _downloaders[i]->setFileSize(size);
        total += size;
    }
    for (std::size_t i = 0; i < count; ++i) {
        _downloaders[i]->setTotalDownloadSize(unknown ? -1 : total);
    }
    if (!sizes.empty()) {
        StatisticsManager::shared().sendAction(3);
    }
    if (_delegate != nullptr) {
        _delegate->mainTaskDidFetchDownloadingSize(this, unknown ? -1 : total);
    }
    recalculateTotalProgress();
}
