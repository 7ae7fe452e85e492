/*
 * Command-line front end to the lock file: checks the argument count each option needs, selects
 * the check, release or waiting acquire by the option's second character, and returns that call's
 * result code as the exit status.
 */
#include "Lock/LockTool.h"

#include "Lock/LockFile.h"

#include <cstdio>
#include <cstring>

int lockToolMain(int argc, char* argv[]) {
    // Arguments after the program's own name: the option, the path, and for -l a description.
    int arguments = argc - 1;
    if (arguments < 2) {
        return 1;
    }
    const char* option = argv[1];
    // Only the second character selects the operation; the first is not looked at.
    if (strlen(option) != 2) {
        return 2;
    }
    const char* path = argv[2];
    switch (option[1]) {
    case 'c': {
        if (arguments != 2) {
            return 1;
        }
        // Starts empty, so stderr gets nothing unless the check writes a description.
        char holderDescription[kLockFileDescriptionSize] = {};
        const int result = lockFileCheck(path, holderDescription).code;
        if (holderDescription[0] != '\0') {
            fprintf(stderr, "%s\n", holderDescription);
        }
        return result;
    }
    case 'u':
        if (arguments != 2) {
            return 1;
        }
        return lockFileRelease(path).code;
    case 'l':
        if (arguments != 3) {
            return 1;
        }
        return lockFileAcquireWait(path, argv[3]).code;
    default:
        return 3;
    }
}
