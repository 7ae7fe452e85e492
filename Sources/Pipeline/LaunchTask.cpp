/*
 * Launches a game's companion installer through bash and turns the companion's standard output
 * into progress, error and step-end reports. On the main thread, execute() creates the pipe and
 * its read observer, then prepare() runs on a global queue. prepare() finds the game's bundle,
 * copies its description, builds the shell command and launches the process. Output reaches
 * getTaskProggress as main-thread notifications; takeOutput cuts it into lines for handleLine, and
 * a one-shot quiet timer flushes an unfinished line. The exit is posted to the main thread, where
 * handleTermination drains what is left and reports the step's end.
 */
#include "Pipeline/LaunchTask.h"

#include "Logger/Logger.h"
#include "Pipeline/FailureReport.h"
#include "Pipeline/ShellText.h"
#include "Statistics/StatisticsManager.h"
#include "Tasks/StepEnd.h"
#include "Tasks/TaskDelegate.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/Json.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/Utf8.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each marker is searched for anywhere within a line, not only at its start.
constexpr std::string_view progressPrefix = "ZorerurovidoProgress:";
constexpr std::string_view quitLine = "Zozivurorido quit.";
constexpr std::string_view errorPrefix = "ZorerurovidoError:";
// Output without a line end is cut into lines of this length, so the unfinished line stays small.
constexpr std::size_t longestLine = 64 * 1024;
// An unfinished line is taken as it is once the companion has written nothing for this long.
std::chrono::milliseconds quietSpell = LaunchTask::kQuietSpell;

// Guards the two companion strings below. setCompanionLocation writes them, while prepare() reads
// them on a worker thread.
std::mutex companionMutex;
// These are the defaults until setCompanionLocation replaces them; they are read and written only
// under companionMutex.
std::string companionProgram = "/Library/Ravelune/zorerurovido/Zozivurorido.app/Contents/MacOS/Zozivurorido";
std::string companionDirectory = "/Library/Ravelune";

// Every preparation failure is thrown this way, and prepare()'s catch turns it into a failed step.
[[noreturn]] void refuse(const std::string& reason) {
    throw platform::Exception("NSInvalidArgumentException", reason);
}

// The game's package name from its description; refused when it could leave the folder it names
// a file in.
std::string packageName(const fs::path& description) {
    std::ifstream in(description, std::ios::binary);
    if (!in) {
        refuse(platform::format("cannot read %@", description));
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto document = platform::json::Value::parse(text);
    if (!document || !document->isObject()) {
        refuse(platform::format("%@ is not a JSON object", description));
    }
    const std::string name = document->stringMember("ApkPackageName").value_or("");
    if (name.empty()) {
        refuse(platform::format("no ApkPackageName in %@", description));
    }
    // The name becomes the file name of the copy in the support folder, so a slash, a NUL, "." or
    // ".." is refused. The two-character string is built with an explicit length so that the NUL
    // is part of the search set.
    if (name.find_first_of(std::string("/\0", 2)) != std::string::npos || name == "." || name == "..") {
        refuse(platform::format("ApkPackageName '%@' is not a file name", name));
    }
    return name;
}

}  // namespace

// By default each launch sends its action code to the shared statistics manager.
LaunchTask::LaunchTask(std::string applicationName)
    : _appName(std::move(applicationName)),
      _sendAction([](std::int64_t code) { StatisticsManager::shared().sendAction(code); }) {}

// A later prepare() copies both values under the lock, so every launch sees one consistent pair.
void LaunchTask::setCompanionLocation(const std::string& program, const std::string& workingDirectory) {
    std::lock_guard lock(companionMutex);
    companionProgram = program;
    companionDirectory = workingDirectory;
}

// Main thread only, like every reader of quietSpell, so no lock is needed. A timer that is already
// scheduled keeps its delay, but when it fires it re-checks the silence against the new spell.
void LaunchTask::setQuietSpell(std::chrono::milliseconds spell) {
    platform::assertMainThread();
    quietSpell = spell;
}

// The read end and its observer are set up before prepare() can start the child, so no early
// output goes unnoticed.
void LaunchTask::execute() {
    platform::assertMainThread();
    std::shared_ptr<platform::Pipe> pipe;
    try {
        // If no pipe can be made, the step fails at once, before any observer or worker exists.
        pipe = platform::Pipe::create();
    } catch (const std::system_error& error) {
        failPreparation(platform::Exception("NSFileHandleOperationException", error.what()));
        return;
    }
    try {
        _output = pipe->fileHandleForReading();
        std::weak_ptr<Task> weakSelf = weak_from_this();
        // The observer holds only a weak reference, so a notification that arrives after the task
        // is released does nothing.
        _observer = _output->addDataAvailableObserver([weakSelf](platform::FileHandle& handle) {
            if (auto self = std::static_pointer_cast<LaunchTask>(weakSelf.lock())) {
                self->getTaskProggress(handle);
            }
        });
        // This arms the first notification; each handled notification re-arms the next one itself.
        _output->waitForDataInBackgroundAndNotify();
        auto self = std::static_pointer_cast<LaunchTask>(shared_from_this());
        // The worker holds a strong reference to the task and the pipe, which keeps both alive
        // until preparation ends.
        platform::dispatch::asyncGlobal([self, pipe] { self->prepare(pipe); });
    } catch (const std::exception& exception) {
        // No worker (or no file watcher) could be started: nothing was prepared, nothing runs.
        failPreparation(platform::Exception::from(exception));
    }
}

void LaunchTask::prepare(const std::shared_ptr<platform::Pipe>& pipe) {
    try {
        const fs::path application =
            platform::paths::homeDirectory() / "Applications" / "Ravelune" / platform::format("%@.app", _appName);
        std::error_code error;
        // The error_code overload makes a failed check count as a missing application instead of
        // throwing.
        if (!fs::is_directory(application, error)) {
            refuse(platform::format("no game application at %@", application));
        }
        const auto description = platform::Bundle(application).pathForResource("game", "json");
        if (!description) {
            refuse(platform::format("no game description in %@", application));
        }
        const std::string package = packageName(*description);
        const fs::path support = platform::paths::applicationSupportDirectory();
        // Errors here are ignored. A failed copy does not stop the launch, because the command
        // names the bundle's own description.
        fs::create_directories(support, error);
        // An existing copy stays as it is.
        fs::copy_file(*description, support / (package + ".json"), error);

        std::string program;
        std::string directory;
        {
            std::lock_guard lock(companionMutex);
            program = companionProgram;
            directory = companionDirectory;
        }
        // The path is the shell's literal text, whatever the game's folder is called.
        const std::string command =
            ShellText::word(program) + " " + ShellText::doubleQuoted(description->string()) + " hideform";
        // The full command is logged before anything is started.
        Logger::shared().logInfo("Prepared task: %@", command);

        auto process = platform::Process::create();
        // bash -c runs the command in the companion's directory. The child's output goes into the
        // pipe whose read end execute() is watching.
        process->setLaunchPath("/bin/bash");
        process->setCurrentDirectoryPath(directory);
        process->setArguments({"-c", command});
        process->setStandardOutput(pipe);
        std::weak_ptr<Task> weakSelf = weak_from_this();
        // The handler may run on any thread. It captures only the status and posts the rest to the
        // main thread through a weak reference, so a released task is not revived.
        process->setTerminationHandler([weakSelf](platform::Process& ended) {
            const int status = ended.terminationStatus();
            platform::dispatch::asyncMain([weakSelf, status] {
                if (auto self = std::static_pointer_cast<LaunchTask>(weakSelf.lock())) {
                    self->handleTermination(status);
                }
            });
        });
        _task = process;
        Logger::shared().logInfo("Application %@ launched", _appName);
        // The action is sent before launch(), so a launch() that throws has still been counted.
        _sendAction(31);
        process->launch();
    } catch (const std::exception& exception) {
        // launch() comes last and starts no child when it throws.
        failPreparation(platform::Exception::from(exception));
    }
}

// Callable from either thread, because only the report is posted to main. The exception's name
// goes into the description and its reason into the failure reason; the error code is -1.
void LaunchTask::failPreparation(const platform::Exception& exception) {
    Logger::shared().logFatal("Cannot Launch Application '%@': %@", _appName, exception);
    platform::Error::Info info;
    info.localizedDescription = platform::format("%@; Exception: %@", _appName, exception.name());
    info.localizedFailureReason = exception.reason();
    auto self = std::static_pointer_cast<LaunchTask>(shared_from_this());
    platform::dispatch::asyncMain([self, error = platform::Error("LaunchTask", -1, info)] { reportStepEnd(self.get(), error); });
}

void LaunchTask::getTaskProggress(platform::FileHandle& handle) {
    platform::assertMainThread();
    // Re-arming comes first, so the next chunk is announced even when this one returns early.
    handle.waitForDataInBackgroundAndNotify();
    std::string data;
    try {
        data = handle.availableData();
    } catch (const std::system_error& error) {
        Logger::shared().logError("Cannot read the output of application %@: %@", _appName, error.what());
        // A read error closes the handle and drops this chunk.
        handle.closeFile();
        return;
    }
    // Empty data adds nothing; whatever is still pending waits for the quiet timer or for
    // handleTermination.
    if (data.empty()) {
        return;
    }
    // The quiet timer measures silence from this moment, the time of the latest non-empty read.
    _lastOutput = std::chrono::steady_clock::now();
    takeOutput(data, false);
    // At most one quiet timer runs at a time. Later chunks only move _lastOutput, and the timer
    // checks that value when it fires.
    if (!_pendingLine.empty() && !_quietTimer) {
        awaitQuiet(quietSpell);
    }
}

void LaunchTask::awaitQuiet(std::chrono::milliseconds delay) {
    std::weak_ptr<Task> weakSelf = weak_from_this();
    // A one-shot timer held through a weak reference, like the observer.
    _quietTimer = platform::Timer::scheduled(delay, false, [weakSelf](platform::Timer&) {
        if (auto self = std::static_pointer_cast<LaunchTask>(weakSelf.lock())) {
            self->takeUnfinishedLineWhenQuiet();
        }
    });
}

// Example with a 500 ms spell: armed at t=0 and output at t=300, the timer fires at 500 after only
// 200 ms of quiet, so it waits 300 more and checks again at 800.
void LaunchTask::takeUnfinishedLineWhenQuiet() {
    _quietTimer.reset();
    if (_pendingLine.empty()) {
        return;
    }
    const auto quietFor =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - _lastOutput);
    if (quietFor < quietSpell) {
        awaitQuiet(quietSpell - quietFor);
        return;
    }
    takeOutput({}, true);
}

// Example: 70 KiB without a line feed yields one 64 KiB line and leaves 6 KiB pending. "ab\ncd"
// yields "ab" and keeps "cd" until a later line feed, the quiet timer or atEnd.
void LaunchTask::takeOutput(std::string_view data, bool atEnd) {
    // The lines to handle leave the buffer first: a report may show a modal alert, whose event
    // loop can deliver the next read into this step before these lines are done. Each byte is
    // looked at once, however long the unfinished line grows.
    std::vector<std::string> lines;
    while (!data.empty()) {
        // Room is never zero here, because a buffer that reaches longestLine is emptied below in
        // the same pass.
        const std::size_t room = longestLine - _pendingLine.size();
        // The search covers only what fits, so bytes already in _pendingLine are never scanned
        // again.
        const std::size_t lineEnd = data.substr(0, room).find('\n');
        const std::size_t taken = lineEnd != std::string_view::npos ? lineEnd : std::min(room, data.size());
        _pendingLine.append(data.substr(0, taken));
        // A line feed ends a line and is dropped. A full buffer ends one too, so the cut falls at
        // exactly longestLine bytes.
        if (lineEnd != std::string_view::npos || taken == room) {
            lines.push_back(std::exchange(_pendingLine, {}));
        }
        data.remove_prefix(lineEnd != std::string_view::npos ? lineEnd + 1 : taken);
    }
    if (atEnd && !_pendingLine.empty()) {
        lines.push_back(std::exchange(_pendingLine, {}));
    }
    for (const std::string& line : lines) {
        // A false result drops the rest of this batch and clears any pending text as well.
        if (!handleLine(line)) {
            _pendingLine.clear();
            return;
        }
    }
}

// Returns false only when the application is terminating or the quit line has just ended it. Blank
// lines and lines that are not UTF-8 are skipped and handling goes on.
bool LaunchTask::handleLine(std::string_view line) {
    if (platform::Application::isTerminating()) {
        return false;
    }
    if (line.empty()) {
        return true;
    }
    if (!platform::utf8::isValid(line)) {
        Logger::shared().logDebug("Companion output that is not UTF-8 ignored");
        return true;
    }
    auto* delegate = taskDelegate();
    // A line with several markers is taken by the first of these three checks only.
    if (line.find(progressPrefix) != std::string_view::npos) {
        const long long percent =
            platform::utf8::integerValue(platform::utf8::characters(line, progressPrefix.size()));
        if (delegate != nullptr) {
            // The percent scales _estimated: with 40 and an _estimated of 0.5, the delegate gets
            // 0.2.
            delegate->taskDidUpdateProgress(this, _estimated * static_cast<double>(percent) / 100.0);
            delegate->taskDidUpdateProgressLabelWithValue(this, "Installing Game", "");
        }
    } else if (line.find(quitLine) != std::string_view::npos) {
        Logger::shared().logDebug("App will terminate abnormally");
        platform::Application::terminate(2);
        return false;
    } else if (line.find(errorPrefix) != std::string_view::npos) {
        Logger::shared().logError("errorDescription = %@", platform::utf8::characters(line, errorPrefix.size() + 1));
        platform::Error::Info info;
        info.localizedDescription = FailureReport::title("Launch application failed.");
        info.localizedRecoverySuggestion = platform::format(
            "Please, report issue to developers with attached logs from '%@' and attach screenshot of this dialog box.",
            platform::paths::logsDirectory());
        info.underlyingError = "Launch application error";
        if (delegate != nullptr) {
            // Reported straight to the delegate; handleTermination still reports the step's end
            // when the process exits.
            delegate->taskFinishedWithError(this, platform::Error("Launch App", -1, info));
        }
    }
    return true;
}

// Runs on the main thread after the process exits. It stops the quiet timer, flushes the remaining
// output, unhooks the observer and reports status 0 as success; any other status becomes an error
// carrying the status as its code.
void LaunchTask::handleTermination(int status) {
    if (platform::Application::isTerminating()) {
        return;
    }
    Logger::shared().logInfo("Launch task will be terminated");
    if (_quietTimer) {
        _quietTimer->invalidate();
        _quietTimer.reset();
    }
    // The observer is reset afterwards, so a second call skips the drain.
    if (_output && _observer) {
        // Lines written just before the exit may not have been notified yet.
        std::string rest;
        try {
            rest = _output->readAvailableNow();
        } catch (const std::system_error& error) {
            Logger::shared().logError("Cannot read the output of application %@: %@", _appName, error.what());
        }
        // Even after a failed read, this still flushes the unfinished line.
        takeOutput(rest, true);
        _output->removeDataAvailableObserver(*_observer);
        _observer.reset();
    }
    reportStepEnd(this, status != 0 ? std::optional(platform::Error("LaunchTask", status)) : std::nullopt);
}

