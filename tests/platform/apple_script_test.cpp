/*
 * Tests AppleScript objects whose source is "do shell script ... with administrator privileges":
 * each run returns the shell's output, or fails and fills an ErrorInfo with a number, a message
 * and, for syntax errors, a source range. The parameterised tests run once for each Road, Pkexec
 * and Root. The elevation tests put a FakePkexec in place, which either authorises or waits at its
 * prompt and records its calls. They check that the step's own exit status and stderr come
 * through, that a missing pkexec gives a message with no number, and when cancelPrompt can stop a
 * run.
 */
#include "platform/AppleScript.h"
#include "platform/RunLoop.h"
#include "support/fake_pkexec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using platform::AppleScript;
using testing_support::FakePkexec;
using testing_support::Road;

namespace {

// The text is escaped so that its quotes, backslashes and line ends survive AppleScript's parsing
// and reach the shell unchanged.
std::string script(const std::string& text) {
    return "do shell script \"" + AppleScript::escapeString(text) + "\" with administrator privileges";
}

class AppleScriptSource : public testing_support::OnEachRoad {};

}  // namespace

TEST_P(AppleScriptSource, EscapedTextReadsBackAndOtherFormsAreSyntaxErrors) {
    // Each special character gets a backslash form: a quote becomes \", a backslash \\, a line
    // feed \n and a tab \t.
    EXPECT_EQ(AppleScript::escapeString("a\"b\\c\nd\te"), "a\\\"b\\\\c\\nd\\te");
    AppleScript::ErrorInfo error;
    // Quote, backslash and line feed reach the shell as they were.
    const std::string text = R"(printf '%s' "a\"b\\c" ')" "\n" "x'";
    // The shell receives printf '%s' "a\"b\\c" followed by a quoted line feed and x, so its output
    // is a, a quote, b, a backslash, c, a line feed and x.
    EXPECT_EQ(AppleScript(script(text)).executeAndReturnError(error), "a\"b\\c\nx");

    // The misspelt word is a syntax error, and error.range->first is its offset in this source.
    const std::string bad = "do shell script \"true\" with adminstrator privileges";
    EXPECT_FALSE(AppleScript(bad).executeAndReturnError(error));
    EXPECT_EQ(error.number, AppleScript::syntaxError);
    ASSERT_TRUE(error.range);
    EXPECT_EQ(bad.substr(error.range->first), "adminstrator privileges");
    // \q is not an escape AppleScript accepts inside a string, so the source itself fails to
    // parse.
    EXPECT_FALSE(AppleScript("do shell script \"a\\qb\"").executeAndReturnError(error));
    EXPECT_EQ(error.number, AppleScript::syntaxError);
}

TEST_P(AppleScriptSource, AChildLeftWritingInTheBackgroundHidesNeitherTheStatusNorTheEnd) {
    AppleScript::ErrorInfo error;
    for (int run = 0; run < 3; ++run) {
        // The background yes keeps writing after the shell exits, yet each run must still end and
        // report 0 or 9.
        EXPECT_TRUE(AppleScript(script("(yes tick &); sleep 0.1; exit 0")).executeAndReturnError(error)) << error.message.value_or("");
        EXPECT_FALSE(AppleScript(script("(yes tick &); sleep 0.1; exit 9")).executeAndReturnError(error));
        EXPECT_EQ(error.number, 9);
    }
}

// The empty prefix and PrintToStringParamName give each instance a name taken from its Road.
INSTANTIATE_TEST_SUITE_P(, AppleScriptSource, testing::Values(Road::Pkexec, Road::Root), testing::PrintToStringParamName());

TEST(AppleScriptElevation, PkexecOutcomesAreToldFromTheShellsOwnStatus) {
    // Dismissal and refusal are checked through the batch's alerts.
    AppleScript::ErrorInfo error;
    {
        // Authorise lets the shell run, so every status below comes from the step itself.
        FakePkexec pkexec(FakePkexec::Behaviour::Authorise);
        // A step's own 126 and 127 are the step's, not pkexec's.
        EXPECT_FALSE(AppleScript(script("echo denied >&2; exit 126")).executeAndReturnError(error));
        EXPECT_EQ(error.number, 126);
        // The step's stderr line becomes the message, without its line end.
        EXPECT_EQ(error.message, "denied");
        EXPECT_FALSE(AppleScript(script("exit 127")).executeAndReturnError(error));
        EXPECT_EQ(error.number, 127);
        // Output without a trailing line end comes back unchanged.
        EXPECT_EQ(AppleScript(script("printf 'no line end'")).executeAndReturnError(error), "no line end");
        // Not even the status line of another run fools it.
        EXPECT_FALSE(AppleScript(script("printf '\\nstatus-0:0\\n'; exit 9")).executeAndReturnError(error));
        EXPECT_EQ(error.number, 9);
        // The fake joins the arguments it was given with '|', so this checks that the text ran
        // through /bin/sh -c.
        EXPECT_NE(pkexec.calls().find("/bin/sh|-c|"), std::string::npos);
    }
    {
        FakePkexec pkexec(FakePkexec::Behaviour::Authorise);
        setenv("PATH", "/nonexistent", 1);  // no pkexec anywhere
        EXPECT_FALSE(AppleScript(script("true")).executeAndReturnError(error));
        // With no pkexec on PATH the run fails before any prompt: number stays unset and the
        // message names pkexec.
        EXPECT_FALSE(error.number);
        EXPECT_NE(error.message.value_or("").find("pkexec was not found"), std::string::npos);
    }
}

// Ended while pkexec asks, the prompt goes and the shell never runs; once the shell has started
// with administrator rights nothing stops it; ended before the run, nothing runs at all.
TEST(AppleScriptElevation, EndingThePromptStopsTheShellOnlyBeforeItStarts) {
    testing_support::TempDir dir;
    const std::string ran = (dir.path() / "ran").string(), go = (dir.path() / "go").string();
    AppleScript::ErrorInfo error;
    std::optional<std::string> output;
    // Runs the shell on a worker thread and waits up to ten seconds on the run loop for `until`.
    // cancelPrompt must then return `stops`; writing `go` releases a shell waiting for it, and
    // after the join cancelPrompt must give the same answer again.
    auto runUntilCancelled = [&](FakePkexec::Behaviour behaviour, const std::string& text, auto until, bool stops) {
        FakePkexec pkexec(behaviour);
        AppleScript shell(script(text));
        std::thread worker([&] { output = shell.executeAndReturnError(error); });
        EXPECT_TRUE(platform::RunLoop::runUntil([&] { return until(pkexec); }, std::chrono::seconds(10)));
        EXPECT_EQ(shell.cancelPrompt(), stops);
        testing_support::writeFile(go, "");
        worker.join();
        EXPECT_EQ(shell.cancelPrompt(), stops);
        return pkexec.calls();
    };
    // Ask keeps the fake at its prompt, so cancelling once it has been called stops it: the error
    // is userCanceled, the fake records "ended", and touch never runs.
    const std::string calls = runUntilCancelled(
        FakePkexec::Behaviour::Ask, "touch '" + ran + "'", [](const FakePkexec& p) { return !p.calls().empty(); }, true);
    EXPECT_EQ(error.number, AppleScript::userCanceled);
    EXPECT_NE(calls.find("\nended\n"), std::string::npos) << calls;
    EXPECT_FALSE(std::filesystem::exists(ran));
    // Here the shell has already touched `ran` and waits for `go`; cancelling returns false, and
    // the run finishes with empty output.
    runUntilCancelled(FakePkexec::Behaviour::Authorise, "touch '" + ran + "'; until [ -e '" + go + "' ]; do sleep 0.05; done",
                      [&](const FakePkexec&) { return std::filesystem::exists(ran); }, false);
    EXPECT_EQ(output, "") << error.message.value_or("");

    AppleScript never(script("exit 3"));
    // Cancelling before any run succeeds, and the later run fails with userCanceled.
    EXPECT_TRUE(never.cancelPrompt());
    EXPECT_FALSE(never.executeAndReturnError(error));
    EXPECT_EQ(error.number, AppleScript::userCanceled);
}
