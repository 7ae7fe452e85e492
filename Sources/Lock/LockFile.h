#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

// A machine-wide lock kept as a small record in a file: "%d\n%s\n%s" with the holder's process
// id, its process name and a description. An absent or empty file is free, and so is a record
// whose holder no longer runs, unless its administrator batch does (the batch's waiting process
// holds an F_OFD_SETLK write lock on the file). A record naming the calling process is no other
// holder: only such a batch keeps it. An exclusive flock is held only for the length of one
// operation, so that testing and writing the record is atomic between processes.
//
// The file lies where every user can put anything in its place. It is opened without waiting and
// without following a symbolic link, and used only once fstat shows a regular file with one name: a
// FIFO or a device could hold the caller, a hard link would make the lock write another file.
// Anything else is refused as a file that cannot be opened, changing nothing. A file of ours that
// is opened to take or give back the lock is made open to every user (0666), so that any user's
// later run can take it. Every function that takes a path may wait on the disk: never call one on
// the main thread.

// Results of the lock-file functions.
enum LockFileResult : int {
    kLockFileOk = 0,                // taken, or given back
    kLockFileCannotOpenForWriting = 4,
    kLockFileCannotOpenForReading = 5,
    kLockFileHeld = 6,              // held by a live process; its description is copied out
    kLockFileFree = 7,
    kLockFileCannotLock = 8,
    kLockFileCannotOpenForRelease = 10,
    kLockFileHeldForUpdate = 11,
    kLockFileHeldForInstallation = 12,
    kLockFileHeldForGame = 13,
    kLockFileHeldForOther = 14,
};

// The size of every buffer that receives a holder's description, its final zero byte included.
inline constexpr int kLockFileDescriptionSize = 1024;

// The answer of a lock-file operation: its result, and why, when the file could not be used (also
// written on standard error, as perror would: "Could not open file: " or "Could not lock file: "
// and the reason).
struct [[nodiscard]] LockFileStatus {
    enum class Failure { None, Open, NotRegular, Linked, Lock, Write };

    int code = kLockFileOk;
    Failure failure = Failure::None;
    int systemError = 0;     // errno of the call that failed: Open, Lock, Write
    mode_t fileType = 0;     // what stands at the path (S_IFIFO, S_IFCHR, ...): NotRegular
    nlink_t links = 0;       // the names the file has: Linked
    // Held, and only by the batch of an installer that has gone.
    bool heldByBatchAlone = false;

    bool held() const;
    // The file could not be used: who holds the lock cannot be told, or the record not written.
    bool unusable() const { return failure != Failure::None; }
    // What was wrong with the file, in words: the system's text of the failed call, or what stands
    // at the path ("it is a FIFO, not a regular file").
    std::string reason() const;
    // Whether what stopped the operation passes by itself: another process's flock, held for one
    // operation, or a batch whose installer has gone, which gives up in its wait step within about
    // a second (a batch that is installing holds on).
    bool mayPass() const;
};

// Takes the lock without waiting: 0, 4, 6 or 8. `holderDescription` (1024 bytes, may be null)
// receives the description of a live holder.
LockFileStatus lockFileTryAcquire(const char* path, const char* description, char* holderDescription);
// Gives the lock back by emptying the file, whoever holds it: 0 (also when absent), 8 or 10.
LockFileStatus lockFileRelease(const char* path);
// Tells whether the lock is held, changing nothing: 5, 6, 7 or 8. The one judgement of who holds
// it: held (6), free (7), or unusable with the reason (5, 8).
LockFileStatus lockFileCheck(const char* path, char* holderDescription);
// Takes the lock, checking again every second while a live process holds it: 0, 4 or 8.
LockFileStatus lockFileAcquireWait(const char* path, const char* description);
// As lockFileTryAcquire, with 6 replaced by 11 to 14 after the words of the holder's description.
LockFileStatus lockFileTryAcquireKind(const char* path, const char* description);

// The one wait of a run on the lock file: what passes by itself (LockFileStatus::mayPass) is
// tried again every 50 ms, for at most 2 seconds in all while only flocks were met, 5 once a batch
// alone was (time enough for one in its wait step to end). The time is the run's, not the call's:
// a run that asks again waits only for what is left of it. One caller at a time.
class LockFileWait {
public:
    static constexpr std::chrono::seconds kFlockBound{2};
    static constexpr std::chrono::seconds kBatchBound{5};

    // Runs `operation` until its answer holds or the run's time is over; returns the last answer.
    // `waiting` hears, on the calling thread, each answer that starts a wait of another kind than
    // the one before. Blocks: never on the main thread.
    LockFileStatus run(const std::function<LockFileStatus()>& operation,
                       const std::function<void(const LockFileStatus&)>& waiting = {});

private:
    std::chrono::steady_clock::duration _waited{};
    bool _batchMet = false;
};

// Whether the holder recorded in `stream` (positioned at its start) no longer runs: its id names
// no process, the calling process, or a process of another name. A record without a positive id
// or without a name counts as gone. While a process holds a write lock on the file's description
// (the waiter of the holder's administrator batch, which goes on after the installer was killed)
// the record holds, whatever runs under its id. When the holder holds, the description goes into
// `holderDescription`.
[[nodiscard]] bool lockFileHolderIsGone(FILE* stream, char* holderDescription);
// Writes this process's record at the current position; returns the number of characters written.
int lockFileWriteRecord(FILE* stream, const char* description);
// An exclusive flock on the stream's file, waiting for it or not: 0, or 8.
[[nodiscard]] int lockFileFlock(FILE* stream, bool wait);
// Empties the file, writes this process's record and closes the stream; 0, or 4 when the record
// did not reach the file (which is then left empty). The flock stays held until the stream is closed.
[[nodiscard]] int lockFileRewrite(FILE* stream, const char* description);
// The file's size in bytes; the stream is at its start afterwards.
long lockFileSize(FILE* stream);
