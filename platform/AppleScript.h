#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// The administrator shell. Understands the one form of script the installer runs:
//   do shell script "<text>" [with administrator privileges]
// where <text> is a string literal with the escapes \" \\ \n \r \t. The text runs with
// "/bin/sh -c"; with administrator privileges it runs as root: directly when the installer is
// root already, otherwise through "pkexec" (found on PATH), which asks for the password.
//
// The shell runs in a session of its own (Process::setSessionOfItsOwn), under a waiting process
// when a held file is set: no signal of the installer's terminal reaches it, and it goes on when
// the installer ends.
//
// Through pkexec, the shell starts with administrator rights only after it has taken this run's
// start ticket, a file of the user's in the run's private folder (platform::runDirectory), with
// the user's rights; cancelPrompt() takes the same ticket first or finds it gone, so exactly one
// of the two happens.
//
// executeAndReturnError() blocks its caller until the shell has ended; call it on a worker, once.
// cancelPrompt() may come from any thread. The object owns its source, the name of its held file
// and the state of its one run; it is neither copied nor moved.
class AppleScript {
public:
    // Numbers of the error information, as the platform gives them.
    static constexpr long userCanceled = -128;  // the password prompt was dismissed or refused
    static constexpr long syntaxError = -2741;  // the source is not a script of the known form
    // No password prompt could be shown: no authentication agent runs for the session.
    static constexpr long interactionNotAllowed = -60007;

    struct ErrorInfo {
        // The shell's exit status, userCanceled, syntaxError or interactionNotAllowed; none when
        // nothing ran for another reason (no pkexec, another refusal of pkexec's, no child).
        std::optional<long> number;
        // The failing shell's standard error, pkexec's words, or why nothing ran.
        std::optional<std::string> message;
        // Characters [first, second) of the source that could not be read.
        std::optional<std::pair<std::size_t, std::size_t>> range;
    };

    explicit AppleScript(std::string source);
    ~AppleScript();
    AppleScript(const AppleScript&) = delete;
    AppleScript& operator=(const AppleScript&) = delete;
    const std::string& source() const { return _source; }
    // A file on which the shell's waiting process holds a write lock while the shell runs
    // (F_OFD_GETLK sees it; the shell and its descendants do not hold it). None by default.
    void setHeldFile(std::string path) { _heldFile = std::move(path); }

    // The shell's standard output without its last line feed; nullopt on failure, with `error` filled.
    // pkexec's answers without a shell: dismissed or not authorised give userCanceled; no agent,
    // or no terminal for its own textual one, give interactionNotAllowed; each with pkexec's words.
    std::optional<std::string> executeAndReturnError(ErrorInfo& error) const;

    // Ends the password prompt unless the shell has started with administrator rights. True when
    // it has not and now never will: while pkexec asks, its session (the waiting process, pkexec
    // and its prompt) is sent SIGTERM and executeAndReturnError fails with userCanceled, having run
    // nothing; before executeAndReturnError, that call fails so at once; after a run that ended
    // without the shell, nothing changes. False once such a shell has started, while pkexec asks
    // without a start ticket (none could be made), and for a shell that started without a prompt
    // (not privileged, or as root): nothing stops those.
    bool cancelPrompt() const;

    // The text as the inside of a string literal: backslash and double quote get a backslash,
    // line feed, carriage return and tab become \n, \r and \t. Reading the literal gives the text back.
    static std::string escapeString(std::string_view text);

    // Tests: true runs privileged scripts through pkexec even as root; nullopt decides by the user id.
    static void setElevationForced(std::optional<bool> forced);

private:
    struct Run;
    std::string _source;
    std::string _heldFile;
    std::unique_ptr<Run> _run;
};

}  // namespace platform
