/*
 * Tests a shell-running step, a step built on it that logs its own output, a splitter that cuts
 * bytes into text lines, and pipe read notifications. The asynchronous tests go through runShell,
 * which starts a shell and turns the main run loop until the recorder holds two events.
 * RecordingDelegate gathers delivered lines in lines, end reports in events and the failure in
 * error. The synchronous executeWithPath tests need no run loop and get the whole output or
 * nothing back.
 */
#include "Tasks/BashTask.h"
#include "Tasks/DataIterator.h"
#include "Tasks/ScriptTask.h"
#include "platform/Dispatch.h"
#include "platform/FileHandle.h"
#include "platform/RunLoop.h"
#include "recorders.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Runs a shell text as a step and waits for its end report.
std::shared_ptr<BashTask> runShell(const std::string& script, RecordingDelegate& recorder) {
    // The arguments start empty because setArguments sets them on the next line.
    auto task = std::make_shared<BashTask>("/bin/sh", std::vector<std::string>{});
    // Text given to setArguments is kept as it is, with no quotes added, as the quoting test
    // shows, so sh -c gets the script unchanged.
    task->setArguments({"-c", script});
    task->setTaskDelegate(&recorder);
    task->setBashDelegate(&recorder);
    task->execute();
    // A run that ends normally gives two events, finished or error and then terminate. EXPECT is
    // used rather than ASSERT so the task is still returned after a timeout.
    EXPECT_TRUE(platform::RunLoop::runUntil([&] { return recorder.events.size() >= 2; }, 10s));
    return task;
}

}  // namespace

TEST(BashTaskQuoting, KeepsQuotedTextAndOptionsAndQuotesTheRest) {
    // Traced against the expected list: options and texts that start and end with a quote stay as
    // they are, and a lone quote counts as both. Everything else is wrapped, so x becomes "x" and
    // a"b becomes "a"b".
    const BashTask task("/bin/bash", {"-l", "\"a b\"", "x", "\"abc", "a\"b", "\""});
    const std::vector<std::string> expected{"-l", "\"a b\"", "\"x\"", "\"\"abc\"", "\"a\"b\"", "\""};
    EXPECT_EQ(task.arguments(), expected);
    EXPECT_EQ(task.path(), "/bin/bash");

    BashTask reset("/bin/bash", {"x"});
    // Replaces the constructor's list, and nothing is quoted this time.
    reset.setArguments({"x y"});
    EXPECT_EQ(reset.arguments(), std::vector<std::string>{"x y"});
}

TEST(BashTaskOutput, LinesAreCutAtNulAndLineFeedAcrossReads) {
    RecordingDelegate recorder;
    // Each sleep forces a separate read. The first read gives a and b. The lone x is held until y
    // and the line feed arrive, giving xy, then two empty lines. The unterminated tail is dropped.
    runShell("printf 'a\\000b\\n'; sleep 0.2; printf 'x'; sleep 0.2; printf 'y\\n\\n\\n'; sleep 0.2; printf 'tail'",
             recorder);
    EXPECT_EQ(recorder.lines, (std::vector<std::string>{"a", "b", "xy", "", ""}));
}

TEST(BashTaskOutput, UnterminatedLastLineIsNeverDelivered) {
    RecordingDelegate recorder;
    runShell("printf 'one\\ntwo'", recorder);
    EXPECT_EQ(recorder.lines, std::vector<std::string>{"one"});
}

TEST(BashTaskOutput, LinesWrittenJustBeforeTheEndAreAllDelivered) {
    RecordingDelegate recorder;
    // Two thousand lines written at once check that everything still buffered when the child ends
    // is drained.
    runShell("seq 1 2000", recorder);
    ASSERT_EQ(recorder.lines.size(), 2000u);
    EXPECT_EQ(recorder.lines.back(), "2000");
}

// The child's last line arrives only after its end has been handled: the observer is busy with
// the first line meanwhile, so the end is queued before the next data notification is armed.
TEST(BashTaskOutput, LastLineStillUnreadWhenTheEndIsHandledIsDelivered) {
    // The pause on the first line lets the child write its last line and end before the next read
    // is armed.
    struct SlowRecorder : RecordingDelegate {
        void onDataReceived(const std::string& line) override {
            RecordingDelegate::onDataReceived(line);
            if (lines.size() == 1) {
                std::this_thread::sleep_for(800ms);  // the child writes its last line and ends meanwhile
            }
        }
    } recorder;
    runShell("echo first; sleep 0.2; echo last", recorder);
    EXPECT_EQ(recorder.lines, (std::vector<std::string>{"first", "last"}));
    // The late line does not change the order of the end events.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"finished", "terminate"}));
}

TEST(BashTaskTermination, NonZeroStatusIsAnErrorThenTerminate) {
    RecordingDelegate recorder;
    // The exit status becomes the error code, with no description or reason, and the report comes
    // on the main thread.
    runShell("exit 3", recorder);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"error", "terminate"}));
    ASSERT_TRUE(recorder.error);
    EXPECT_EQ(recorder.error->domain(), "BashTask");
    EXPECT_EQ(recorder.error->code(), 3);
    EXPECT_FALSE(recorder.error->info().localizedDescription);
    EXPECT_FALSE(recorder.error->localizedFailureReason());
    EXPECT_TRUE(recorder.reportsOnMainThread);
}

TEST(BashTaskTermination, ZeroStatusFinishesThenTerminate) {
    RecordingDelegate recorder;
    runShell("echo done", recorder);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"finished", "terminate"}));
    EXPECT_TRUE(recorder.reportsOnMainThread);
}

TEST(BashTaskTermination, InvalidateEndsTheChild) {
    auto task = std::make_shared<BashTask>("/bin/sh", std::vector<std::string>{});
    // Calling invalidate before execute has no child to stop and must not fail.
    task->invalidate();  // nothing to stop yet
    RecordingDelegate recorder;
    task->setArguments({"-c", "sleep 30"});
    task->setTaskDelegate(&recorder);
    task->execute();
    // The child ends by signal, and the error code carries the signal number.
    task->invalidate();
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return !recorder.events.empty(); }, 10s));
    EXPECT_EQ(recorder.events.front(), "error");
    ASSERT_TRUE(recorder.error);
    EXPECT_EQ(recorder.error->code(), 15);  // SIGTERM
}

// Failure is reported inside execute itself. The description shows the path and the argument as
// the constructor quoted it, and the code is -1.
TEST(BashTaskLaunch, PathThatCannotRunIsReportedAtOnce) {
    RecordingDelegate recorder;
    auto task = std::make_shared<BashTask>("/nonexistent/tool", std::vector<std::string>{"x"});
    task->setTaskDelegate(&recorder);
    task->setBashDelegate(&recorder);
    task->execute();
    // Synchronous: the error is there before the run loop turns, and no terminate follows.
    ASSERT_EQ(recorder.events, std::vector<std::string>{"error"});
    EXPECT_EQ(recorder.error->domain(), "BashTask");
    EXPECT_EQ(recorder.error->code(), -1);
    EXPECT_EQ(recorder.error->localizedDescription(),
              "/nonexistent/tool \"x\"; Exception: NSInvalidArgumentException");
    EXPECT_EQ(recorder.error->localizedFailureReason(), "launch path not accessible");
    // Turning the run loop afterwards shows that no terminate follows the failed launch.
    platform::RunLoop::runFor(200ms);
    EXPECT_EQ(recorder.events.size(), 1u);
}

TEST(BashTaskSynchronous, ReturnsAllOutputEvenBeyondAPipeFull) {
    // A mebibyte is more than a pipe holds, so the output has to be read while the child runs. The
    // exit status of 4 does not suppress the output.
    const auto output = BashTask::executeWithPath("/bin/sh", {"-c", "head -c 1048576 /dev/zero; exit 4"});
    ASSERT_TRUE(output);
    EXPECT_EQ(output->size(), 1048576u);

    // A child that writes nothing gives an empty string, not an empty optional.
    const auto silent = BashTask::executeWithPath("/bin/true", {});
    ASSERT_TRUE(silent);
    EXPECT_TRUE(silent->empty());

    // The third argument sets the working folder. A missing tool or folder gives an empty
    // optional.
    EXPECT_EQ(BashTask::executeWithPath("/bin/pwd", {}, "/usr"), "/usr\n");
    EXPECT_FALSE(BashTask::executeWithPath("/nonexistent/tool", {}));
    EXPECT_FALSE(BashTask::executeWithPath("/bin/pwd", {}, "/nonexistent/folder"));
}

TEST(BashTaskSynchronous, DoesNotWaitForADescendantHoldingTheOutput) {
    const auto started = std::chrono::steady_clock::now();
    // The backgrounded sleep inherits the output pipe, so waiting for end of file would take five
    // seconds. Returning sooner shows the call ends with the shell itself.
    const auto output = BashTask::executeWithPath("/bin/sh", {"-c", "echo hi; (sleep 5) & exit 0"});
    EXPECT_EQ(output, "hi\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(FileHandleNotifications, ArmedOnAWorkerArriveOnTheMainThreadOncePerArming) {
    auto pipe = platform::Pipe::create();
    auto reading = pipe->fileHandleForReading();
    std::atomic<int> calls = 0;
    bool onMain = true;
    std::string seen;
    reading->addDataAvailableObserver([&](platform::FileHandle& handle) {
        onMain = onMain && platform::RunLoop::isMainThread();
        seen += handle.availableData();
        ++calls;
    });
    std::atomic<bool> armed = false;
    // Arming from a worker thread must still deliver the callback to the main thread.
    platform::dispatch::asyncGlobal([&] {
        reading->waitForDataInBackgroundAndNotify();
        armed = true;
    });
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return armed.load(); }, 5s));
    ASSERT_EQ(::write(pipe->fileHandleForWriting()->fileDescriptor(), "abc", 3), 3);
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return calls == 1; }, 5s));
    EXPECT_EQ(seen, "abc");
    ASSERT_EQ(::write(pipe->fileHandleForWriting()->fileDescriptor(), "d", 1), 1);
    platform::RunLoop::runFor(200ms);
    // Each arming gives one notification, so the second write stays unseen until the handle is
    // armed again.
    EXPECT_EQ(calls, 1);  // not armed again

    reading->waitForDataInBackgroundAndNotify();
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return calls == 2; }, 5s));
    // Once the writer is closed, the next armed read reports empty data, and seen is unchanged.
    pipe->fileHandleForWriting()->closeFile();
    reading->waitForDataInBackgroundAndNotify();
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return calls == 3; }, 5s));
    EXPECT_EQ(seen, "abcd");  // the end of output reads as empty data
    EXPECT_TRUE(onMain);
}

TEST(DataIteratorLines, SplitsAtTerminatorsWithoutATrailingEmptyLine) {
    std::vector<std::string> lines;
    // The length of 7 keeps the embedded NUL. Both NUL and line feed end a line, and the final
    // line feed adds no empty line.
    DataIterator::enumerateDataByLinesUsingBlock(std::string("a\n\nb\0c\n", 7), [&](const auto& line) {
        lines.push_back(line.value_or("<nil>"));
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b", "c"}));

    DataIterator empty("");
    // An iterator over empty data is at its end from the start, and setToBegin rewinds one that
    // was read through.
    EXPECT_TRUE(empty.isEnd());
    DataIterator one("x");
    EXPECT_EQ(one.nextLine(), "x");
    EXPECT_TRUE(one.isEnd());
    one.setToBegin();
    EXPECT_FALSE(one.isEnd());

    DataIterator mixed(" \t padded \r\n\xff\xfe\n");
    // Spaces, tabs and the carriage return are trimmed.
    EXPECT_EQ(mixed.nextLineTrimmed(), "padded");
    EXPECT_EQ(mixed.nextLine(), std::nullopt);  // not UTF-8
}

TEST(DataIteratorLines, OnlyWellFormedUtf8IsText) {
    const std::vector<std::string> rejected{
        "\xed\xa0\x80",      // a surrogate
        "\xc0\xaf",          // overlong "/"
        "\xe0\x80\xaf",      // overlong "/"
        "\xf0\x80\x80\xaf",  // overlong "/"
        "\xf4\x90\x80\x80",  // beyond U+10FFFF
        "\xf5\x80\x80\x80",
        "ok\xe2\x82",        // cut off
    };
    // Each malformed sequence makes nextLine give an empty optional rather than partial text.
    for (const auto& bytes : rejected) {
        EXPECT_EQ(DataIterator(bytes).nextLine(), std::nullopt) << testing::PrintToString(bytes);
    }
    const std::string accepted = "\x7f\xc2\x80\xe2\x82\xac\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf";
    // Well-formed sequences come back byte for byte.
    EXPECT_EQ(DataIterator(accepted).nextLine(), accepted);
}

TEST(ScriptTaskParsing, ReadsTheLeadingInteger) {
    // Leading blanks and line feeds are skipped, a sign is read, and text after the digits is
    // ignored. With no digits the result is empty.
    EXPECT_EQ(ScriptTask::parseFileSizeFromString("  \n 1234  a.txt"), 1234);
    EXPECT_EQ(ScriptTask::parseFileSizeFromString("-5"), -5);
    EXPECT_EQ(ScriptTask::parseFileSizeFromString("Name"), std::nullopt);
    EXPECT_EQ(ScriptTask::parseFileSizeFromString(""), std::nullopt);
}

TEST(ScriptTaskRun, ObservesItsOwnOutputAndReportsItsEnd) {
    RecordingDelegate recorder;
    auto task = std::make_shared<ScriptTask>("/bin/sh", std::vector<std::string>{});
    task->setArguments({"-c", "echo line"});
    task->setName("Create Semaphore");
    task->setTaskDelegate(&recorder);
    task->execute();
    // execute makes the task its own bash delegate. The recorder, being only the task delegate,
    // gets just the end report.
    EXPECT_EQ(task->bashDelegate(), task.get());
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return !recorder.events.empty(); }, 10s));
    EXPECT_EQ(recorder.events, std::vector<std::string>{"finished"});
    EXPECT_EQ(task->status(), "Executing script...");
    EXPECT_FALSE(task->knownRemainingTime());
}

TEST(ScriptTaskRun, LogsEachLineAndNoTextForBytesThatAreNotUtf8) {
    testing_support::LogCapture log;
    RecordingDelegate recorder;
    auto task = std::make_shared<ScriptTask>("/bin/sh", std::vector<std::string>{});
    // The first line is valid UTF-8, and the second is the surrogate sequence rejected above.
    task->setArguments({"-c", "printf 'gr\\303\\274n\\n\\355\\240\\200\\n'"});
    task->setName("Create Semaphore");
    task->setTaskDelegate(&recorder);
    task->execute();
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return !recorder.events.empty(); }, 10s));
    const auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Create Semaphore: gr\xc3\xbcn"), messages.end());
    // A line that is not text is logged as (null) after the task name.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Create Semaphore: (null)"), messages.end());
}
