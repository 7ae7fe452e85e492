/*
 * Writes the pkexec script for FakePkexec into its TempDir and puts that directory first on PATH.
 * It also forces administrator scripts through pkexec with AppleScript::setElevationForced; the
 * destructor undoes both changes. The script appends its arguments, joined by |, as one line of
 * the calls file, then acts out the chosen Behaviour. takeRoad sets up or clears this per test
 * road.
 */
#include "support/fake_pkexec.h"

#include "platform/AppleScript.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {

FakePkexec::FakePkexec(Behaviour behaviour) {
    const std::filesystem::path log = _dir.path() / "calls";
    std::string script = "#!/bin/sh\n";
    if (behaviour == Behaviour::Ask) {
        // The trap is set before the call is logged, so a TERM at any point is noted as "ended"
        // and exits 143.
        script += "trap \"echo ended >>'" + log.string() + "'; exit 143\" TERM\n";
    }
    // The subshell keeps the IFS change local, and "$*" joins all arguments with the first
    // character of IFS.
    script += "(IFS='|'; printf '%s\\n' \"$*\") >> '" + log.string() + "'\n";
    switch (behaviour) {
        case Behaviour::Dismiss:
            script += "echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n";
            break;
        case Behaviour::Refuse:
            script += "printf 'Error executing command as another user: Not authorized\\n\\n"
                      "This incident has been reported.\\n' >&2\nexit 127\n";
            break;
        case Behaviour::NoAgent:
            script += "echo 'Error executing command as another user: No authentication agent found.' >&2\nexit 127\n";
            break;
        case Behaviour::NoTerminal:
            script += "echo \"Error creating textual authentication agent: Error opening current controlling terminal "
                      "for the process (\\`/dev/tty'): No such device or address\" >&2\nexit 127\n";
            break;
        // Sleeping in the background and waiting lets the shell run the TERM trap at once; with a
        // foreground sleep it would wait until the sleep ended.
        case Behaviour::Ask: script += "sleep 60 & wait\nexit 126\n"; break;
        case Behaviour::Authorise: script += "exec \"$@\"\n"; break;
        case Behaviour::AuthoriseWithoutRunning:
            // Every argument is passed on except the fifth, which becomes true, so the given shell
            // runs without the script text it was handed.
            script += "exec \"$1\" \"$2\" \"$3\" \"$4\" true \"$6\" \"$7\" \"$8\" \"$9\"\n";
            break;
    }
    const std::filesystem::path program = _dir.path() / "pkexec";
    writeFile(program, script);
    ::chmod(program.c_str(), 0755);
    if (const char* path = std::getenv("PATH")) {
        _previousPath = path;
    }
    // When PATH was unset, /usr/bin:/bin follows the script's directory so the commands the script
    // uses still resolve.
    setenv("PATH", (_dir.path().string() + ":" + _previousPath.value_or("/usr/bin:/bin")).c_str(), 1);
    platform::AppleScript::setElevationForced(true);
}

FakePkexec::~FakePkexec() {
    // nullopt clears the forcing rather than setting it to false.
    platform::AppleScript::setElevationForced(std::nullopt);
    // PATH is restored exactly, or unset if there was none before.
    if (_previousPath) {
        setenv("PATH", _previousPath->c_str(), 1);
    } else {
        unsetenv("PATH");
    }
}

std::string FakePkexec::calls() const {
    return readFile(_dir.path() / "calls");
}

void PrintTo(Road road, std::ostream* out) {
    *out << (road == Road::Pkexec ? "Pkexec" : "Root");
}

std::optional<std::string> takeRoad(std::optional<FakePkexec>& pkexec, Road road, FakePkexec::Behaviour behaviour) {
    // Any earlier FakePkexec is destroyed first, restoring PATH and the forcing, so the root road
    // runs without one.
    pkexec.reset();
    if (road == Road::Pkexec) {
        pkexec.emplace(behaviour);
    } else if (::geteuid() != 0) {
        return "only root runs administrator scripts directly";
    }
    return std::nullopt;
}

}  // namespace testing_support
