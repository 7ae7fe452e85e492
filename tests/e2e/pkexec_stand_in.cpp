// The password prompt of a sandboxed run, installed set-user-id root as "pkexec" for an installer
// run by an ordinary user: like the real one it runs with the user's real id while it asks, so
// that user may end it. PROMPT_ANSWER "ask": notes its id in $PROMPT_DIR/asking and asks until
// ended; "refuse": once $PROMPT_DIR/semaphore-started exists (60 s at most), refuses as pkexec does
// when not authorised and notes $PROMPT_DIR/answered.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

int main() {
    const char* answer = std::getenv("PROMPT_ANSWER");
    const std::filesystem::path dir = std::getenv("PROMPT_DIR") != nullptr ? std::getenv("PROMPT_DIR") : "/tmp/prompt";
    if (answer != nullptr && std::string(answer) == "ask") {
        std::ofstream(dir / "asking") << ::getpid() << "\n";
        std::this_thread::sleep_for(std::chrono::minutes(10));
        return 126;
    }
    for (int waited = 0; waited < 3000 && !std::filesystem::exists(dir / "semaphore-started"); ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fputs("Error executing command as another user: Not authorized\n\nThis incident has been reported.\n", stderr);
    std::ofstream(dir / "answered") << "refused\n";
    return 127;
}
