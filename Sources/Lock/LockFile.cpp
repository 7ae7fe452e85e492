#include "Lock/LockFile.h"

#include "platform/FileManager.h"
#include "platform/ProcessName.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kCannotOpen = "Could not open file";
constexpr const char* kCannotLock = "Could not lock file";

// Notes what went wrong in `status` and reports it on standard error, as perror would.
void fail(LockFileStatus& status, LockFileStatus::Failure failure, int systemError, const char* message) {
    status.failure = failure;
    status.systemError = systemError;
    fprintf(stderr, "%s: %s\n", message, status.reason().c_str());
}

enum class Access { Read, Write, Create };

// The one way the lock file is opened, as every file others can reach (openSharedFile): without
// waiting, through no link, and only as a regular file with one name. Opened for writing, a file of ours is made open to every user, whatever the umask or an
// earlier version left: a run of one user must not lock out the runs of others. An existing file
// is opened without O_CREAT, which a sticky /tmp with protected_regular refuses for another user's
// file even when its mode lets us write.
FILE* openLockFile(const char* path, Access access, LockFileStatus& status) {
    const platform::SharedFile file = platform::openSharedFile(
        path, access == Access::Read ? O_RDONLY : O_RDWR,
        access == Access::Create ? std::optional<mode_t>(0666) : std::nullopt);
    const int fd = file.descriptor;
    if (fd < 0) {
        status.fileType = file.type;
        status.links = file.links;
        const auto failure = file.error != 0                 ? LockFileStatus::Failure::Open
                             : file.type != S_IFREG ? LockFileStatus::Failure::NotRegular
                                                              : LockFileStatus::Failure::Linked;
        fail(status, failure, file.error, kCannotOpen);
        return nullptr;
    }
    if (access != Access::Read && file.owner == geteuid() && file.permissions != 0666) {
        fchmod(fd, 0666);
    }
    FILE* stream = fdopen(fd, access == Access::Read ? "r" : "r+");
    if (stream == nullptr) {
        fail(status, LockFileStatus::Failure::Open, errno, kCannotOpen);
        close(fd);
    }
    return stream;
}

// Whether a process holds a write lock on the file's open description: the process that waits
// for an installer's administrator batch does, for as long as the batch's shell runs, also after
// the installer itself has gone. What the batch leaves running does not hold it.
bool batchRuns(FILE* stream) {
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return fcntl(fileno(stream), F_OFD_GETLK, &whole) == 0 && whole.l_type != F_UNLCK;
}

bool lockFileIsAbsent(const char* path) {
    struct stat info;
    return lstat(path, &info) != 0 && errno == ENOENT;
}

int flockInto(FILE* stream, bool wait, LockFileStatus& status) {
    if (flock(fileno(stream), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        fail(status, LockFileStatus::Failure::Lock, errno, kCannotLock);
        return kLockFileCannotLock;
    }
    return kLockFileOk;
}

int rewriteInto(FILE* stream, const char* description, LockFileStatus& status) {
    // Emptied in place rather than reopened by name: the flock stays held until the record is
    // complete, and no other file can take the place of the one that was locked.
    fflush(stream);
    bool written = ftruncate(fileno(stream), 0) == 0;
    rewind(stream);
    written = written && lockFileWriteRecord(stream, description) >= 0 && fflush(stream) == 0;
    if (!written) {
        // A record cut short (a full file system) would read as free; an empty file says so.
        fail(status, LockFileStatus::Failure::Write, errno, kCannotOpen);
        [[maybe_unused]] const int emptied = ftruncate(fileno(stream), 0);
    }
    if (fclose(stream) != 0 && written) {
        written = false;
        fail(status, LockFileStatus::Failure::Write, errno, kCannotOpen);
    }
    return written ? kLockFileOk : kLockFileCannotOpenForWriting;
}

enum class Holder { None, Runs, BatchAlone };

// The one judgement of who keeps the lock recorded in `stream` (at its start): its installer (a
// live process of the recorded id and name, not the caller), only the batch that installer
// started, or nobody (an empty file, a record without a positive id or a name, a gone holder).
Holder recordedHolder(FILE* stream, char* holderDescription) {
    char idLine[20];
    if (fgets(idLine, sizeof idLine, stream) == nullptr) {
        return Holder::None;
    }
    char* end = nullptr;
    long long id = strtoll(idLine, &end, 10);
    // Without a positive id there is no holder to ask about; kill() would probe a whole
    // process group (0, negative ids) and always find something alive.
    if (end == idLine || id <= 0 || id > INT_MAX) {
        return Holder::None;
    }
    pid_t holder = static_cast<pid_t>(id);
    // A record of the caller's own id was left by an earlier process that had it (a pid namespace
    // of its own, a wrapped id): the caller is not its own rival.
    const bool holderMayRun = holder != getpid() && !(kill(holder, 0) != 0 && errno == ESRCH);
    const bool holderBatchRuns = batchRuns(stream);
    if (!holderMayRun && !holderBatchRuns) {
        return Holder::None;
    }

    char name[100] = {};
    if (fgets(name, sizeof name, stream) == nullptr) {
        return Holder::None;
    }
    std::size_t length = strlen(name);
    if (length > 0 && name[length - 1] == '\n') {
        name[length - 1] = '\0';
    }
    const bool holderRuns = holderMayRun && strncmp(name, platform::processName(holder).c_str(), sizeof name) == 0;
    if (!holderRuns && !holderBatchRuns) {
        return Holder::None;
    }

    if (holderDescription != nullptr) {
        std::size_t count = fread(holderDescription, 1, kLockFileDescriptionSize - 1, stream);
        holderDescription[count] = '\0';
    }
    return holderRuns ? Holder::Runs : Holder::BatchAlone;
}

// Whether the lock is free; when it is held, `status` says whether by a batch alone.
bool judgedFree(FILE* stream, char* holderDescription, LockFileStatus& status) {
    const Holder holder = recordedHolder(stream, holderDescription);
    status.heldByBatchAlone = holder == Holder::BatchAlone;
    return holder == Holder::None;
}

// Opens the lock file and takes its flock. On failure the cause is in `status`, with the caller's
// code when the file could not be used, and the stream is closed.
FILE* openLocked(const char* path, Access access, bool wait, int cannotOpen, LockFileStatus& status) {
    FILE* stream = openLockFile(path, access, status);
    if (stream == nullptr) {
        status.code = cannotOpen;
        return nullptr;
    }
    if (flockInto(stream, wait, status) != kLockFileOk) {
        fclose(stream);
        status.code = kLockFileCannotLock;
        return nullptr;
    }
    return stream;
}

// One try at taking the lock under its flock (waited for or not): the record is written when the
// lock is free; kLockFileHeld when another keeps it.
LockFileStatus acquireOnce(const char* path, const char* description, bool wait, char* holderDescription) {
    LockFileStatus status;
    FILE* stream = openLocked(path, Access::Create, wait, kLockFileCannotOpenForWriting, status);
    if (stream == nullptr) {
        return status;
    }
    if (judgedFree(stream, holderDescription, status)) {
        status.code = rewriteInto(stream, description, status);
        return status;
    }
    fclose(stream);
    status.code = kLockFileHeld;
    return status;
}

}  // namespace

bool LockFileStatus::held() const {
    return code == kLockFileHeld || (code >= kLockFileHeldForUpdate && code <= kLockFileHeldForOther);
}

std::string LockFileStatus::reason() const {
    switch (failure) {
        case Failure::None:
            return {};
        case Failure::NotRegular: {
            const char* kind = fileType == S_IFIFO   ? "a FIFO"
                               : fileType == S_IFCHR ? "a character device"
                               : fileType == S_IFBLK ? "a block device"
                               : fileType == S_IFSOCK ? "a socket"
                               : fileType == S_IFDIR ? "a folder"
                                                     : "something else";
            return std::string("it is ") + kind + ", not a regular file";
        }
        case Failure::Linked:
            return "it is a hard link (the file has " + std::to_string(links) + " names)";
        default:
            return strerror(systemError);
    }
}

bool LockFileStatus::mayPass() const {
    return (failure == Failure::Lock && systemError == EWOULDBLOCK) || heldByBatchAlone;
}

long lockFileSize(FILE* stream) {
    fseek(stream, 0, SEEK_END);
    long size = ftell(stream);
    rewind(stream);
    return size;
}

int lockFileFlock(FILE* stream, bool wait) {
    LockFileStatus status;
    return flockInto(stream, wait, status);
}

int lockFileWriteRecord(FILE* stream, const char* description) {
    pid_t self = getpid();
    return fprintf(stream, "%d\n%s\n%s", static_cast<int>(self), platform::processName(self).c_str(),
                   description != nullptr ? description : "");
}

int lockFileRewrite(FILE* stream, const char* description) {
    LockFileStatus status;
    return rewriteInto(stream, description, status);
}

bool lockFileHolderIsGone(FILE* stream, char* holderDescription) {
    return recordedHolder(stream, holderDescription) == Holder::None;
}

LockFileStatus lockFileTryAcquire(const char* path, const char* description, char* holderDescription) {
    return acquireOnce(path, description, false, holderDescription);
}

LockFileStatus lockFileRelease(const char* path) {
    LockFileStatus status;
    if (lockFileIsAbsent(path)) {
        return status;
    }
    FILE* stream = openLocked(path, Access::Write, false, kLockFileCannotOpenForRelease, status);
    if (stream == nullptr) {
        return status;
    }
    if (ftruncate(fileno(stream), 0) != 0) {
        fail(status, LockFileStatus::Failure::Write, errno, kCannotOpen);
        status.code = kLockFileCannotOpenForRelease;
    }
    fclose(stream);
    return status;
}

LockFileStatus lockFileCheck(const char* path, char* holderDescription) {
    LockFileStatus status;
    status.code = kLockFileFree;
    if (lockFileIsAbsent(path)) {
        return status;
    }
    FILE* stream = openLocked(path, Access::Read, false, kLockFileCannotOpenForReading, status);
    if (stream == nullptr) {
        return status;
    }
    status.code = judgedFree(stream, holderDescription, status) ? kLockFileFree : kLockFileHeld;
    fclose(stream);
    return status;
}

LockFileStatus LockFileWait::run(const std::function<LockFileStatus()>& operation,
                                 const std::function<void(const LockFileStatus&)>& waiting) {
    std::optional<bool> waitingForABatch;
    auto lastTry = std::chrono::steady_clock::now();
    for (;;) {
        LockFileStatus status = operation();
        const auto now = std::chrono::steady_clock::now();
        if (waitingForABatch) {
            _waited += now - lastTry;
        }
        lastTry = now;
        // A batch met once keeps its longer bound, whatever flock a later try meets.
        _batchMet = _batchMet || status.heldByBatchAlone;
        if (!status.mayPass() || _waited >= (_batchMet ? kBatchBound : kFlockBound)) {
            return status;
        }
        if (waitingForABatch != status.heldByBatchAlone) {
            waitingForABatch = status.heldByBatchAlone;
            if (waiting) {
                waiting(status);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

LockFileStatus lockFileAcquireWait(const char* path, const char* description) {
    for (;;) {
        // Created when absent, and tested under the flock like an existing file: a record that
        // another process wrote in the meantime is never overwritten.
        const LockFileStatus status = acquireOnce(path, description, true, nullptr);
        if (status.code != kLockFileHeld) {
            return status;
        }
        sleep(1);
    }
}

LockFileStatus lockFileTryAcquireKind(const char* path, const char* description) {
    char holderDescription[kLockFileDescriptionSize] = {};
    LockFileStatus status = lockFileTryAcquire(path, description, holderDescription);
    if (status.code != kLockFileHeld) {
        return status;
    }
    status.code = strstr(holderDescription, "Update") != nullptr         ? kLockFileHeldForUpdate
                  : strstr(holderDescription, "Installation") != nullptr ? kLockFileHeldForInstallation
                  : strstr(holderDescription, "Game") != nullptr         ? kLockFileHeldForGame
                                                                         : kLockFileHeldForOther;
    return status;
}
