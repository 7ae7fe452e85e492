/*
 * Moves, removes and checks files with plain POSIX calls, reporting failure as an Error, an errno
 * value or false. moveItem tries a rename and, only across file systems, copies into a ".moving"
 * file beside the target, renames that into place and then unlinks the source.
 * ensurePrivateDirectory and isReplaceableOnlyByUser check owners and modes of a folder, of what
 * it lists and of each folder on its path from "/". isOwnRegularFile and openSharedFile look at a
 * file without following a final link.
 */
#include "platform/FileManager.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace platform {

namespace fs = std::filesystem;

namespace {

// Copies the bytes of one open file to another; errno is left set on failure.
bool copyBytes(int in, int out) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // write may put fewer bytes than asked: with got 65536 and put 4096, the next write starts
        // at offset 4096 with 61440 bytes.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            done += put;
        }
    }
}

std::optional<Error> copyAcross(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return Error::posix(errno);
    }
    // The staging file sits in the target's folder, so the final rename stays on one file system
    // and the target is either as it was or the whole copy; a leftover staging file is unlinked
    // first so O_EXCL can create it.
    const fs::path staging = to.string() + ".moving";
    ::unlink(staging.c_str());
    // O_EXCL makes the copy fail if something appears at the staging path between the unlink and
    // this open, instead of writing into it.
    const int out = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int saved = errno;
        ::close(in);
        return Error::posix(saved);
    }
    const bool copied = copyBytes(in, out);
    // errno is taken before the closes below, which may change it.
    int failure = copied ? 0 : errno;
    ::close(in);
    // Closing the written file can report a write error; only the first failure is kept.
    if (::close(out) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure == 0 && ::rename(staging.c_str(), to.c_str()) != 0) {
        failure = errno;
    }
    // On any failure the staging file is removed and the source is left in place.
    if (failure != 0) {
        ::unlink(staging.c_str());
        return Error::posix(failure);
    }
    ::unlink(from.c_str());
    return std::nullopt;
}

}  // namespace

std::optional<Error> moveItem(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
        return std::nullopt;
    }
    // Only EXDEV, a target on another file system, falls back to copying; every other error is
    // returned as it is.
    if (errno != EXDEV) {
        return Error::posix(errno);
    }
    return copyAcross(from, to);
}

// False when nothing removable is there (missing, or neither a regular file nor a link); true when
// an unlink was tried, with error set if it failed. A link is removed, not its target.
bool removeFileOrLink(const fs::path& path, std::optional<Error>& error) {
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) != 0 || !(S_ISREG(facts.st_mode) || S_ISLNK(facts.st_mode))) {
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        error = Error::posix(errno);
    }
    return true;
}

bool ensurePrivateDirectory(const fs::path& folder, bool narrow) {
    // EEXIST is accepted: a folder already there gets the same checks as a new one.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    // Checked through the opened folder, so that what is checked is what is listed.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat facts {};
    bool own = ::fstat(fd, &facts) == 0 && facts.st_uid == ::geteuid();
    // Access for group or others: with narrow the mode is cut to 0700, otherwise the folder is
    // refused.
    if (own && (facts.st_mode & 077) != 0) {
        own = narrow && ::fchmod(fd, 0700) == 0;
    }
    if (!own) {
        ::close(fd);
        return false;
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return false;
    }
    // Every entry must belong to the user; the first that does not stops the listing with false.
    // An empty folder passes.
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat item {};
        if (::fstatat(fd, entry->d_name, &item, AT_SYMLINK_NOFOLLOW) != 0) {
            own = errno == ENOENT;  // gone meanwhile: nothing of anyone's
        } else {
            own = item.st_uid == ::geteuid();
        }
        if (!own) {
            break;
        }
    }
    ::closedir(listing);
    return own;
}

bool isReplaceableOnlyByUser(const fs::path& folder) {
    const auto trusted = [](const struct stat& facts) { return facts.st_uid == 0 || facts.st_uid == ::geteuid(); };
    struct stat above {};
    if (!folder.is_absolute() || ::lstat("/", &above) != 0 || !trusted(above)) {
        return false;
    }
    fs::path walked = "/";
    for (const auto& step : folder.relative_path()) {
        if (step.empty()) {
            continue;  // after a trailing slash
        }
        if (step == "." || step == "..") {
            return false;
        }
        walked /= step;
        struct stat facts {};
        if (::lstat(walked.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode) || !trusted(facts)) {
            return false;
        }
        // The parent's mode is checked for each step: /tmp at 1777 passes through its sticky bit,
        // a folder at 0777 fails.
        if ((above.st_mode & 022) != 0 && (above.st_mode & S_ISVTX) == 0) {
            return false;  // anyone who may write there may rename this step away
        }
        above = facts;
    }
    return true;
}

bool isOwnRegularFile(const fs::path& path) {
    struct stat facts {};
    return ::lstat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_uid == ::geteuid();
}

SharedFile openSharedFile(const fs::path& path, int access, std::optional<mode_t> createMode) {
    SharedFile file;
    // O_NONBLOCK keeps opening a FIFO from waiting; O_NOFOLLOW refuses a final link.
    const int flags = access | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int descriptor = ::open(path.c_str(), flags);
    // Created only when missing; the retry on EEXIST opens a file another process created between
    // the two opens.
    if (descriptor < 0 && errno == ENOENT && createMode) {
        descriptor = ::open(path.c_str(), flags | O_CREAT | O_EXCL, *createMode);
        if (descriptor < 0 && errno == EEXIST) {
            descriptor = ::open(path.c_str(), flags);
        }
    }
    struct stat facts {};
    if (descriptor < 0 || ::fstat(descriptor, &facts) != 0) {
        file.error = errno;
    } else if (!S_ISREG(facts.st_mode) || facts.st_nlink != 1) {
        file.type = facts.st_mode & S_IFMT;
        file.links = facts.st_nlink;
    } else {
        file.descriptor = descriptor;
        file.owner = facts.st_uid;
        file.permissions = facts.st_mode & 07777;
        return file;
    }
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    return file;
}

}  // namespace platform
