/*
 * Extracts an archive by running unzip and derives progress from its output. Before unzip starts,
 * readListing runs "unzip -l" to map each member's destination path to its size and to read the
 * total. execute then makes the step its own BashTask delegate, so onDataReceived sees unzip's
 * output. Each output line that names a listed path takes that member's size off the remaining
 * amount and reports the bytes done. totalProgress returns the total size, so bytes done divided
 * by it gives the fraction.
 */
#include "Tasks/UnzipTask.h"

#include "Logger/Logger.h"
#include "Tasks/DataIterator.h"
#include "Tasks/TaskDelegate.h"
#include "platform/AppleScript.h"

#include <filesystem>

UnzipTask::UnzipTask(const std::string& archive, const std::string& destination)
    : BashTask("/usr/bin/unzip", {"-d", destination, "-o", archive}), sourcePath(archive), destinationPath(destination) {
    // unzip is started directly, not through a shell: quotes added for a shell text would become
    // part of the file names, so the paths go to it as they are.
    setArguments({"-d", destination, "-o", archive});
    // Administrator rights are asked for once, synchronously, when the step is made.
    platform::AppleScript::ErrorInfo error;
    if (platform::AppleScript("do shell script \"whoami > /tmp/me\" with administrator privileges")
            .executeAndReturnError(error)) {
        Logger::shared().logInfo("success!");
    } else {
        Logger::shared().logError("failure!");
    }
}

void UnzipTask::readListing() {
    fileSizes.clear();
    DataIterator iterator(executeWithPath("/usr/bin/unzip", {"-l", sourcePath}).value_or(std::string()));
    // The listing's first line is skipped; the next one is the header whose "Name" column gives
    // where member names start.
    if (!iterator.isEnd()) {
        iterator.nextLine();
    }
    const std::string header = iterator.isEnd() ? std::string() : iterator.nextLineTrimmed().value_or(std::string());
    const std::size_t namePosition = header.find("Name");
    // Skips the line under the header, so the loop starts on the first member.
    if (!iterator.isEnd()) {
        iterator.nextLine();
    }
    while (!iterator.isEnd()) {
        const std::string line = iterator.nextLine().value_or(std::string());
        // A line starting with '-' closes the member list; the line after it holds the totals.
        if (!line.empty() && line.front() == '-') {
            break;
        }
        // With no "Name" in the header, or a line shorter than its position, the name is empty and
        // the key is the destination itself.
        const std::string name = (namePosition == std::string::npos || namePosition > line.size())
                                     ? std::string()
                                     : DataIterator::trimmed(line.substr(namePosition));
        // The size is the line's leading integer; a line without one is logged and left out of the
        // map.
        if (const auto size = parseFileSizeFromString(line)) {
            const std::string key = (std::filesystem::path(destinationPath) / name).string();
            Logger::shared().logInfo("%@", key);
            // A repeated path overwrites the earlier size, so remainingFiles counts distinct
            // paths.
            fileSizes[key] = *size;
        } else {
            Logger::shared().logInfo("UnzipTask: Cannot parse fileSize in string: \"%@\"", line);
        }
    }
    const std::string totals = iterator.isEnd() ? std::string() : iterator.nextLine().value_or(std::string());
    // A missing or unreadable totals line gives a total of 0.
    totalSize = parseFileSizeFromString(totals).value_or(0);
    remainingSize = totalSize;
    remainingFiles = static_cast<std::int64_t>(fileSizes.size());
}

void UnzipTask::execute() {
    // The map must be ready before unzip starts writing lines; each execute rebuilds it and resets
    // the counters.
    readListing();
    setBashDelegate(this);
    BashTask::execute();
}

void UnzipTask::onDataReceived(const std::string& data) {
    DataIterator::enumerateDataByLinesUsingBlock(data, [this](const std::optional<std::string>& line) {
        const std::size_t colon = line ? line->find(':') : std::string::npos;
        if (colon == std::string::npos) {
            return;  // not a member line ("inflating: <path>")
        }
        // The text after the first colon, trimmed, must equal a key exactly, e.g. "  inflating:
        // /dest/a.txt" gives "/dest/a.txt".
        const auto found = fileSizes.find(DataIterator::trimmed(line->substr(colon + 1)));
        if (found == fileSizes.end()) {
            return;
        }
        remainingSize -= found->second;
        remainingFiles -= 1;
        // E.g. total 300 and one 100-byte member extracted: remaining 200, done 100.
        const double done = static_cast<double>(totalSize - remainingSize);
        // totalProgress is totalSize, so this logs a percentage; with a total of 0 it logs 100.
        Logger::shared().logInfo("progress = %f %%", totalProgress() > 0 ? done / totalProgress() * 100 : 100.0);
        if (auto* delegate = taskDelegate()) {
            // The delegate receives bytes done, not a fraction.
            delegate->taskDidUpdateProgress(this, done);
        }
    });
}
