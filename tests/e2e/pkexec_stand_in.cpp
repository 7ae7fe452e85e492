// The password prompt of a sandboxed run, installed set-user-id root as "pkexec" on the PATH of an
// installer that runs as an ordinary user: like the real one it runs with the user's real id
// while it "asks", so the user may end it. Its folder is PROMPT_DIR; PROMPT_ANSWER says what it does:
//   ask      notes "<pid>" in asking, then asks until it is ended (10 minutes at most);
//   refuse   waits until semaphore-started exists (60 s at most), then refuses as pkexec does when
//            not authorised, and notes answered.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

bool waitFor(const std::filesystem::path& file, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

int main() {
    const char* folder = std::getenv("PROMPT_DIR");
    const char* answer = std::getenv("PROMPT_ANSWER");
    if (folder == nullptr || answer == nullptr) {
        std::fputs("pkexec stand-in: PROMPT_DIR and PROMPT_ANSWER must be set\n", stderr);
        return 127;
    }
    const std::filesystem::path dir = folder;
    if (std::string(answer) == "ask") {
        std::ofstream(dir / "asking") << ::getpid() << "\n";
        std::this_thread::sleep_for(std::chrono::minutes(10));
        return 126;
    }
    waitFor(dir / "semaphore-started", std::chrono::seconds(60));
    std::fputs("Error executing command as another user: Not authorized\n\nThis incident has been reported.\n", stderr);
    std::ofstream(dir / "answered") << "refused\n";
    return 127;
}
