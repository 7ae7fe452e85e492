#pragma once

#include "platform/Error.h"

#include <filesystem>
#include <optional>
#include <sys/types.h>

namespace platform {

// Moves a file into place: a rename where both lie on one file system, else a copy to a
// temporary name beside the target, a rename over the target and the removal of the source.
// Runs on the calling thread; returns the error when the file did not arrive whole.
std::optional<Error> moveItem(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the regular file or the link (not what it points to) at `path`; a folder is never
// removed. False when there was no file or link there; `error` is set when the removal failed.
bool removeFileOrLink(const std::filesystem::path& path, std::optional<Error>& error);

// Makes sure `folder` is a folder of the calling user's own that no one else may enter: created
// with mode 0700 when missing; refused, and left as it is, when it is a link, someone else's,
// grants any right to group or others, or holds anything that is not the user's. With `narrow`,
// a folder of the user's own that grants such rights is narrowed to 0700 (through the opened
// folder, so the one checked is the one narrowed) instead of refused.
bool ensurePrivateDirectory(const std::filesystem::path& folder, bool narrow = false);

// True when no one but the calling user and root can rename or replace the absolute `folder` or
// any folder on its way from "/": each is a folder (not a link) of one of them, and a folder that
// others may write to keeps its entries to their owners (the sticky bit).
bool isReplaceableOnlyByUser(const std::filesystem::path& folder);

// True when `path` is a regular file (not a link) of the calling user's own.
bool isOwnRegularFile(const std::filesystem::path& path);

// What opening a file at a path that other users can reach found: an open descriptor (closed by
// the caller) with the file's owner and permission bits, or why there is none: the system's error,
// or the kind of file (S_IFMT bits) and number of names of something that is no regular file with
// one name.
struct SharedFile {
    int descriptor = -1;
    uid_t owner = 0;
    mode_t permissions = 0;
    int error = 0;
    mode_t type = 0;
    nlink_t links = 0;
};

// The one way a file at a path another user can reach ("/tmp") is opened: `access` (O_RDONLY or
// O_RDWR) without waiting (a FIFO would hold the caller until a writer came), through no symbolic
// link, never as a controlling terminal, closed on exec; and kept only when fstat shows a regular
// file with one name (through a hard link a write would land in someone else's file). With
// `createMode`, a missing file is made with that mode (exclusively: a file made meanwhile by
// another is opened as it is). May wait on the file system: not for the main thread.
SharedFile openSharedFile(const std::filesystem::path& path, int access, std::optional<mode_t> createMode = std::nullopt);

}  // namespace platform
