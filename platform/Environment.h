#pragma once

#include <string>

namespace platform {

// The folder for temporary files: $TMPDIR when set and not empty, else a folder of the user's
// own that no one else may enter or has put anything in (ensurePrivateDirectory) nor rename or
// replace on its way from "/" (isReplaceableOnlyByUser): "/tmp/ravelune-<uid>/", else
// "ravelune-installer/" in the user's cache folder with its links resolved, the same on every
// run; only when neither can be used, this run's own folder (runDirectory). Always ends with a
// slash, as the platform's call returns it.
std::string temporaryDirectory();

// A fresh private folder for this run alone ("/tmp/ravelune-<uid>-XXXXXX", made on first use;
// when it cannot be made, what is put in it fails). For as long as the process lives it holds a
// lock on the file "alive" inside, which tells other runs that the folder is in use. Removed with
// what it holds at a normal exit: exit() or a return from main, which is also how SIGTERM,
// SIGINT, SIGQUIT and SIGHUP end a run once Application::terminateOnSignals was called. A process
// killed outright (SIGKILL, a crash) leaves it behind: a later run of the same user removes it
// when it calls removeEndedRunDirectories, as the installer does at its start.
std::string runDirectory();

// Removes the run folders of this user's runs that have ended (a killed run cannot remove its
// own): those whose "alive" file is the user's own regular file, written, and not locked. Nothing
// else is touched: a folder of another user, a link, a folder open to others, one without that
// file (which cannot tell) or whose lock is held is left as it is, and no link is followed. Reads
// the shared "/tmp": never on the main thread.
void removeEndedRunDirectories();

// The login name of the user the installer runs as.
std::string userName();

}  // namespace platform
