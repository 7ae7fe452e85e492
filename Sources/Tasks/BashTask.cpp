/*
 * Runs one child program as a step on the main thread. The constructor quotes the arguments;
 * execute connects the read end of a pipe to a data observer and to the process's termination
 * handler, then launches the child. splitIntoLines cuts the output chunks into lines, keeping an
 * unended tail in lastDataReceived from one chunk to the next. At termination the bytes still
 * available are read before the observer is removed and the end is reported. Both callbacks hold
 * only a weak reference, so a step that has been destroyed receives nothing. The static helpers
 * instead run a child to its end synchronously.
 */
#include "Tasks/BashTask.h"

#include "Logger/Logger.h"
#include "Tasks/StepEnd.h"
#include "Tasks/TaskDelegate.h"
#include "platform/Dispatch.h"
#include "platform/RunLoop.h"

#include <cctype>
#include <cstdlib>
#include <system_error>

namespace {

// Examples: `a b` becomes `"a b"`, while `-v` and `"x"` are kept unchanged.
std::string quoted(const std::string& argument) {
    const bool inQuotes = !argument.empty() && argument.front() == '"' && argument.back() == '"';
    const bool option = !argument.empty() && argument.front() == '-';
    return (inQuotes || option) ? argument : "\"" + argument + "\"";
}

// Parts are separated by single spaces. While the text is still empty, nothing is added before the
// next part, so {"", "a"} gives "a".
std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        text += text.empty() ? part : " " + part;
    }
    return text;
}

// Turns a failure to create the pipe into the platform exception that execute's catch reports by
// name and reason.
std::shared_ptr<platform::Pipe> makePipe() {
    try {
        return platform::Pipe::create();
    } catch (const std::system_error& error) {
        throw platform::Exception("NSFileHandleOperationException", error.what());
    }
}

}  // namespace

BashTask::BashTask(const std::string& launchPath, const std::vector<std::string>& arguments) : _path(launchPath) {
    for (const auto& argument : arguments) {
        _arguments.push_back(quoted(argument));
    }
}

std::string BashTask::joinedArguments() const {
    return join(_arguments);
}

void BashTask::execute() {
    platform::assertMainThread();
    // The weak reference keeps the callbacks from holding the step alive. It is empty unless the
    // step is owned by a shared_ptr, in which case no callback reaches the step.
    std::weak_ptr<Task> weakSelf = weak_from_this();
    try {
        auto pipe = makePipe();
        _output = pipe->fileHandleForReading();
        _output->waitForDataInBackgroundAndNotify();
        // Without this, a partial line left by an earlier run would be prefixed to this run's
        // first line.
        lastDataReceived.clear();
        _observer = _output->addDataAvailableObserver([weakSelf](platform::FileHandle& handle) {
            if (auto self = std::static_pointer_cast<BashTask>(weakSelf.lock())) {
                self->handleDataAvailable(handle);
            }
        });

        _task = platform::Process::create();
        _task->setLaunchPath(_path);
        _task->setArguments(_arguments);
        _task->setStandardOutput(pipe);
        // The handler may run off the main thread. Only the status is read there, and the handling
        // is posted to the main thread, where every report must arrive.
        _task->setTerminationHandler([weakSelf](platform::Process& process) {
            const int status = process.terminationStatus();
            platform::dispatch::asyncMain([weakSelf, status] {
                if (auto self = std::static_pointer_cast<BashTask>(weakSelf.lock())) {
                    self->handleTermination(status);
                }
            });
        });
        Logger::shared().logInfo("Launch task: %@ %@", _path, joinedArguments());
        _task->launch();
    } catch (const std::exception& caught) {
        // Any failure, a thread that could not be started included, leaves no child: launch()
        // starts none when it throws, and it comes last.
        const auto exception = platform::Exception::from(caught);
        // A failure in makePipe leaves both unset, so the observer is removed only if it was
        // added.
        if (_output && _observer) {
            _output->removeDataAvailableObserver(*_observer);
        }
        const std::string arguments = joinedArguments();
        Logger::shared().logFatal("Cannot run BashTask '%@ %@': %@", _path, arguments, exception);
        platform::Error::Info info;
        // The error has code -1; its description gives the command line and the exception's name,
        // and its failure reason gives the exception's reason.
        info.localizedDescription = platform::format("%@ %@; Exception: %@", _path, arguments, exception.name());
        info.localizedFailureReason = exception.reason();
        reportStepEnd(this, platform::Error("BashTask", -1, info));
    }
}

void BashTask::invalidate() {
    if (_task) {
        _task->terminate();
    }
}

// The child's output read by `read`; a read error ends the following like the end of output, but is logged.
std::string BashTask::readOutput(const std::function<std::string()>& read) {
    try {
        return read();
    } catch (const std::system_error& error) {
        Logger::shared().logError("Cannot read the output of %@ %@: %@", _path, joinedArguments(), error.what());
        // Closing the handle stops further data. The empty result then makes handleDataAvailable
        // treat the read as end of output and not wait again.
        _output->closeFile();
        return {};
    }
}

void BashTask::handleDataAvailable(platform::FileHandle& handle) {
    const std::string data = readOutput([&] { return handle.availableData(); });
    if (data.empty()) {
        return;  // end of output: no more notifications
    }
    splitIntoLines(data);
    // Waiting starts again only after the chunk has been split, so there is one notification for
    // each read.
    handle.waitForDataInBackgroundAndNotify();
}

// Worked example: with "ab" pending and data "c\nde", the line "abc" is passed on and "de" stays
// pending. A NUL byte ends a line the same way an LF does.
void BashTask::splitIntoLines(const std::string& data) {
    std::size_t cut = 0;
    for (std::size_t index = 0; index < data.size(); ++index) {
        if (data[index] == '\0' || data[index] == '\n') {
            lastDataReceived.append(data, cut, index - cut);
            const std::string line = std::move(lastDataReceived);
            // The moved-from string is given a defined empty state before it is appended to again.
            lastDataReceived = std::string();
            // Without a line observer, lines are still cut but dropped.
            if (_bashDelegate != nullptr) {
                _bashDelegate->onDataReceived(line);
            }
            cut = index + 1;
        }
    }
    lastDataReceived.append(data, cut, std::string::npos);
}

void BashTask::handleTermination(int status) {
    if (_output && _observer) {
        // Output the child wrote before it ended may still wait for its notification: take it
        // now, before the observer goes, so that no complete line is lost.
        splitIntoLines(readOutput([&] { return _output->readAvailableNow(); }));
        _output->removeDataAvailableObserver(*_observer);
        _observer.reset();
    }
    // A nonzero exit status becomes the error's code; zero reports completion. The line observer's
    // onTerminate comes after this report.
    reportStepEnd(this, status != 0 ? std::optional(platform::Error("BashTask", status)) : std::nullopt);
    if (_bashDelegate != nullptr) {
        _bashDelegate->onTerminate();
    }
}

std::optional<std::string> BashTask::executeWithPath(const std::string& path, const std::vector<std::string>& arguments,
                                                     const std::optional<std::string>& currentDirectory) {
    auto process = platform::Process::create();
    process->setLaunchPath(path);
    process->setArguments(arguments);
    if (currentDirectory) {
        process->setCurrentDirectoryPath(*currentDirectory);
    }
    // Only the working directory is optional; the arguments are passed without the constructor's
    // quoting.
    return executeToEnd(process);
}

std::optional<std::string> BashTask::executeToEnd(const std::shared_ptr<platform::Process>& process) {
    try {
        // Standard error stays the installer's, as it always was for these children.
        return process->launchAndReadToEnd(false).standardOutput;
    } catch (const std::exception&) {
        // Any exception from launching or reading gives nullopt. The logged command line is the
        // arguments joined as they are.
        Logger::shared().logFatal("Cannot execute bash command: %@ %@", process->launchPath(), join(process->arguments()));
        return std::nullopt;
    }
}

// Examples: "  42 MB" gives 42, "-5x" gives -5, and "abc" or "" gives nullopt. strtoll accepts a
// sign and clamps values out of range to LLONG_MAX or LLONG_MIN.
std::optional<long long> BashTask::leadingInteger(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) {
        ++start;
    }
    const char* begin = text.c_str() + start;
    char* end = nullptr;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin) {
        return std::nullopt;
    }
    return value;
}
