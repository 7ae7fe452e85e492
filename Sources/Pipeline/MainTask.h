#pragma once

#include "Downloads/Downloader.h"
#include "Downloads/FileSizeFetcher.h"
#include "Tasks/TaskSequence.h"
#include "platform/Json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class LockTask;
class MainTask;
class RootTask;

// Learns the total number of bytes to download, or -1 when a server did not state a size, on
// the main thread.
class MainTaskDelegate {
public:
    virtual ~MainTaskDelegate() = default;
    virtual void mainTaskDidFetchDownloadingSize(MainTask* task, std::int64_t size) = 0;
    // Learns, on the main thread, that no other installation holds the lock, before this run
    // touches anything an installation uses: the batch's progress file may be prepared now. Not
    // called when the lock is held or cannot be judged.
    virtual void mainTaskFoundTheLockFree(MainTask* /*task*/) {}
};

// The installation: reads the configuration and the remote document, finds the missing components,
// builds the fixed list of steps and runs it. Main thread only: execute, buildPipeline,
// cancelBatchPrompt and the size callback (checked in debug builds), and holdsLock (not checked).
// The two waits on the outside world, fetching the remote document and running the components'
// checkers, happen on a worker; the main thread goes on answering meanwhile and takes their answers
// in order. Before the checkers, the lock step judges the lock (on a worker, waiting a few seconds
// for what lets go by itself): only when it is free are the components parsed and the delegate told
// that the progress file may be prepared; otherwise nothing is touched and the lock step fails with
// what it found. The steps are owned by the sequence; the delegate is not owned and hears of the
// download total once, when the sizes arrive. A remote document without a usable application name
// or shortcut caption ends the run before any step: the task delegate gets one "LaunchTask" error
// with this task. While the batch's password prompt asks (it has not started with administrator
// rights), a request to end ends the prompt too, and nothing is installed. From the start of
// "Create Semaphore" the application's ending is held: until that script has ended (a request to
// end ends it first when the batch is over or its prompt was ended), and after it until the batch
// has ended, since the batch may then be installing and cannot be stopped: a request to end shows
// kCannotStopNowText and is carried out when the batch ends. The marker "installer.wait" is removed
// when the lock is taken (a killed run's) and once the batch is over and "Create Semaphore" is not
// running (this run's), both while this run holds the lock.
class MainTask : public TaskSequence, public FileSizeFetcherDelegate {
public:
    // The machine-wide lock that keeps two installations apart.
    static constexpr const char* kLockFilePath = "/tmp/ravl.lock";
    // Shown as the status, and logged, when the installer is asked to end while its batch may be installing.
    static constexpr const char* kCannotStopNowText =
        "The installation cannot be stopped now. The installer will quit when it has finished.";

    // The remote document as fetched, or why there is none (a log line's text).
    struct RemoteDocument {
        std::optional<platform::json::Value> document;
        std::string failure;
    };

    MainTask() = default;

    // Not owned.
    MainTaskDelegate* delegate() const { return _delegate; }
    void setDelegate(MainTaskDelegate* delegate) { _delegate = delegate; }
    const std::vector<std::shared_ptr<Downloader>>& downloaders() const { return _downloaders; }
    // Cleaned for showing (see RemoteNames::cleanedText).
    const std::string& publisher() const { return _publisher; }
    const std::shared_ptr<FileSizeFetcher>& fileSizeFetcher() const { return _fileSizeFetcher; }

    static std::string absolutePathForLocalPath(const std::string& localPath);
    // Fetches the remote document anew from the "jsonUrl" of the given configuration file
    // (bounded: 10 s to connect, 30 s in all, at most 1 MiB of a 2xx answer); no document unless
    // it is a JSON object. Blocks, and logs nothing: a worker's call.
    static RemoteDocument jsonDict(const std::filesystem::path& configsFile);

    // Whether this run holds the lock: taken, and not given back yet. Only then is "installer.wait"
    // its own to remove: no other run can have written it meanwhile.
    bool holdsLock() const { return _holdsLock; }
    // Ends the batch's password prompt when the batch has not started with administrator rights
    // (logged): true then, or when it was ended before; nothing of the batch ever runs. False once
    // it has started or ended, or when there is no batch. Main thread.
    bool cancelBatchPrompt();

    // Builds the steps (see buildPipeline) and runs them. Returns before the remote document is in.
    void execute() override;
    void invalidate() override;

    // Called on the main thread, once: true when every step has been added, false when the run
    // ended before any step (the task delegate has been told why).
    using BuiltHandler = std::function<void(bool built)>;
    // Reads the remote document, runs the checkers and adds every step, running none; then calls
    // `built`. Never calls it when this task has gone or the application is terminating by the
    // time a worker's answer comes: the answer is dropped.
    void buildPipeline(BuiltHandler built);
    const std::string& lockFilePath() const { return _lockFilePath; }
    // Moves the lock elsewhere (tests); set before execute.
    void setLockFilePath(std::string path) { _lockFilePath = std::move(path); }

    void fileSizeFetcherDidCalculateFileSizesForUrls(FileSizeFetcher* fetcher,
                                                     const std::vector<std::int64_t>& sizes,
                                                     const std::vector<std::string>& urls) override;

    // Notes when the lock step succeeds, then advances as every sequence does.
    void executionFinishedOfTask(Task* task) override;
    void taskFinishedWithError(Task* task, const platform::Error& error) override;

protected:
    MainTaskDelegate* _delegate = nullptr;
    std::vector<std::shared_ptr<Downloader>> _downloaders;
    std::string _publisher;
    std::shared_ptr<FileSizeFetcher> _fileSizeFetcher;

private:
    // The installed application's and the shortcut's names.
    struct Names {
        std::string appName;
        std::string caption;
    };

    void takeRemoteDocument(const RemoteDocument& remote, const BuiltHandler& built);
    void sendStartStatistics(const std::optional<std::string>& referrer);
    void failBeforeStart();
    void holdEndingWhileTheBatchMayInstall();
    void endingRequested();
    void showCannotStopNow();
    // Removes the marker once the batch is over and "Create Semaphore" is not running, and lets a
    // held ending go once nothing holds it.
    void settleEnding();
    void batchEnded();
    // Runs the checkers of the configuration's components on a worker, then hands the components
    // that are missing or out of date to `found`, in configuration order, on the main thread.
    void findNeededComponents(std::function<void(std::vector<std::shared_ptr<DownloadableEntry>>)> found);
    void findNeededComponentsOnceJudged(
        const std::function<void(std::vector<std::shared_ptr<DownloadableEntry>>)>& found);
    void addSteps(const std::vector<std::shared_ptr<DownloadableEntry>>& needed, const Names& names);
    void addBatchSteps(RootTask& batch, const std::vector<std::shared_ptr<DownloadableEntry>>& needed, const Names& names,
                       const std::string& version);
    void addClosingSteps(double batchWeight, const std::string& appName, const std::string& version);
    // Runs the given work on a worker and then `then` on the main thread with its result, unless
    // this task has gone or the application is terminating by then.
    template <typename Result>
    void offMainThread(std::function<Result()> work, std::function<void(MainTask&, Result)> then);

    std::string _lockFilePath = kLockFilePath;
    std::shared_ptr<LockTask> _lockTask;
    TaskPtr _unlockTask;
    bool _holdsLock = false;
    TaskPtr _semaphoreStep;
    enum class SemaphoreState { NotStarted, Running, Written, Failed };
    SemaphoreState _semaphore = SemaphoreState::NotStarted;
    std::shared_ptr<RootTask> _batch;
    bool _batchEnded = false;
    bool _batchCancelled = false;
    bool _endingHeld = false;
    bool _endRequested = false;
};
