#include "platform/Environment.h"

#include "platform/FileManager.h"
#include "platform/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// The shared "/tmp" lets any user plant a file where the installer would look for its own, so
// without $TMPDIR the installer keeps its temporary files in a folder only this user can enter
// and that no one else can rename or replace on its way from "/" (the path is used by name).
// When another user holds or spoiled the name in "/tmp", the folder in the user's own cache
// folder (links resolved) takes its place: the same one on every run, so that a download can be
// resumed.
bool isUsable(const std::string& folder) {
    return ensurePrivateDirectory(folder) && isReplaceableOnlyByUser(folder);
}

std::string perUserTemporaryDirectory() {
    const std::string shared = "/tmp/ravelune-" + std::to_string(::geteuid());
    if (isUsable(shared)) {
        return shared;
    }
    const std::filesystem::path cache = paths::cacheDirectory();
    std::error_code ignored;
    if (std::filesystem::create_directories(cache, ignored)) {
        std::filesystem::permissions(cache, std::filesystem::perms::owner_all, ignored);
    }
    if (char* real = ::realpath(cache.c_str(), nullptr)) {
        const std::string own = std::string(real) + "/ravelune-installer";
        std::free(real);
        if (isUsable(own)) {
            return own;
        }
    }
    // No later run could find this one again.
    return runDirectory();
}

// The run folders' names, "ravelune-<uid>-" and six characters; the file whose lock marks a run
// as alive.
std::string runDirectoryPrefix() {
    return "ravelune-" + std::to_string(::geteuid()) + "-";
}
constexpr const char* aliveFile = "alive";

// Marks the fresh folder as in use for as long as the process lives: the lock is taken before
// anything is written, so a file that is written and unlocked belongs to a run that has ended
// (an empty one may be a run between the two). The descriptor stays open on purpose; no child
// inherits it.
void markAlive(const std::string& folder) {
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        return;
    }
    const int alive = ::openat(directory, aliveFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(directory);
    if (alive < 0) {
        return;
    }
    // Only another run's look, a moment long, can hold it now.
    while (::flock(alive, LOCK_EX) != 0 && errno == EINTR) {
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] const auto written = ::write(alive, pid.data(), pid.size());
}

// Whether the folder is a run folder of this user's whose run has ended. Anything that cannot be
// told counts as a run still alive.
bool hasEnded(const std::filesystem::path& folder) {
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (directory < 0) {
        return false;
    }
    struct stat facts {};
    const bool own = ::fstat(directory, &facts) == 0 && S_ISDIR(facts.st_mode) && facts.st_uid == ::geteuid() &&
                     (facts.st_mode & 077) == 0;
    const int alive = own ? ::openat(directory, aliveFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    ::close(directory);
    if (alive < 0) {
        return false;
    }
    const auto isEndedRunsMark = [alive, &facts] {
        return ::fstat(alive, &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_nlink == 1 &&
               facts.st_uid == ::geteuid() && facts.st_size > 0;
    };
    const bool ended = isEndedRunsMark() && ::flock(alive, LOCK_EX | LOCK_NB) == 0 && isEndedRunsMark();
    ::close(alive);  // and with it the lock just taken
    return ended;
}

}  // namespace

std::string runDirectory() {
    static std::once_flag made;
    static std::string fresh = "/tmp/" + runDirectoryPrefix() + "XXXXXX";
    std::call_once(made, [] {
        if (::mkdtemp(fresh.data()) != nullptr) {
            markAlive(fresh);
            std::atexit([] {
                std::error_code failure;
                std::filesystem::remove_all(fresh, failure);
            });
        }
    });
    return fresh;
}

void removeEndedRunDirectories() {
    const std::string prefix = runDirectoryPrefix();
    std::error_code failure;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp", failure)) {
        const std::string name = entry.path().filename().string();
        // Removed by the name it was judged by: so no one but the user may be able to replace it.
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && hasEnded(entry.path()) &&
            isReplaceableOnlyByUser(entry.path())) {
            std::filesystem::remove_all(entry.path(), failure);
        }
    }
}

std::string temporaryDirectory() {
    const char* value = std::getenv("TMPDIR");
    std::string folder = (value != nullptr && *value != '\0') ? value : perUserTemporaryDirectory();
    if (folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

std::string userName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    const char* user = std::getenv("USER");
    return user != nullptr ? user : "";
}

}  // namespace platform
