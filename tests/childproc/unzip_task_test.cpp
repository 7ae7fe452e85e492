/*
 * Tests UnzipTask. One run extracts a two-file archive and reports its progress after each member.
 * Building a task asks for rights through FakePkexec, and the answer it is given decides which
 * line is logged.
 */
#include "Tasks/UnzipTask.h"
#include "platform/RunLoop.h"
#include "recorders.h"
#include "support/fake_pkexec.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(UnzipTaskRun, ListsTheMembersAndReportsProgressPerFile) {
    if (!fs::exists("/usr/bin/unzip") || !fs::exists("/usr/bin/zip")) {
        GTEST_SKIP() << "zip and unzip are needed";
    }
    testing_support::TempDir dir;
    const fs::path content = dir.path() / "content";
    fs::create_directories(content / "sub");
    testing_support::writeFile(content / "one.txt", std::string(1000, 'a'));
    testing_support::writeFile(content / "sub" / "two.txt", std::string(3000, 'b'));
    const fs::path archive = dir.path() / "archive with space.zip";
    // The paths go in as $1 and $2, so their spaces do not split them; the members are stored
    // relative to the content folder.
    ASSERT_TRUE(BashTask::executeWithPath("/bin/sh", {"-c", "cd \"$1\" && zip -q -r \"$2\" one.txt sub/two.txt", "sh",
                                                      content.string(), archive.string()}));
    const fs::path destination = dir.path() / "out";

    RecordingDelegate recorder;
    // Rights are asked for when the step is made; this stand-in grants them without running anything.
    testing_support::FakePkexec pkexec(testing_support::FakePkexec::Behaviour::AuthoriseWithoutRunning);
    testing_support::LogCapture log;
    auto task = std::make_shared<UnzipTask>(archive.string(), destination.string());
    EXPECT_TRUE(log.containsLine("INFO success!"));
    EXPECT_NE(pkexec.calls().find("|whoami > /tmp/me|"), std::string::npos);
    // Expected arguments: -d with the destination, then unzip's -o to overwrite, then the archive.
    EXPECT_EQ(task->arguments(), (std::vector<std::string>{"-d", destination.string(), "-o", archive.string()}));
    task->setTaskDelegate(&recorder);
    task->execute();
    // The sizes come from the archive listing before any member is extracted: 1000 + 3000 = 4000
    // bytes in 2 files.
    EXPECT_EQ(task->getTotalSize(), 4000);
    EXPECT_EQ(task->totalProgress(), 4000.0);
    EXPECT_EQ(task->getRemainingFiles(), 2);
    // Waits up to 10 s for the first report; a successful run sends only "finished".
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return !recorder.events.empty(); }, 10s));

    EXPECT_EQ(recorder.events, std::vector<std::string>{"finished"});
    // Progress is cumulative: 1000 after one.txt, then 4000 after sub/two.txt.
    EXPECT_EQ(recorder.progress, (std::vector<double>{1000, 4000}));
    EXPECT_EQ(task->getRemainingSize(), 0);
    EXPECT_EQ(task->getRemainingFiles(), 0);
    EXPECT_EQ(testing_support::readFile(destination / "sub" / "two.txt"), std::string(3000, 'b'));
}

TEST(UnzipTaskRights, ADismissedPromptIsLogged) {
    testing_support::FakePkexec pkexec(testing_support::FakePkexec::Behaviour::Dismiss);
    testing_support::LogCapture log;
    // The paths do not exist, but the constructor only asks for rights; a dismissed prompt logs
    // "ERROR failure!".
    UnzipTask task("/nonexistent/a.zip", "/nonexistent/out");
    EXPECT_TRUE(log.containsLine("ERROR failure!"));
}
