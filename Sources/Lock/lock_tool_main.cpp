/*
 * Entry point of the lock tool; its exit code is lockToolMain's result.
 */
#include "Lock/LockTool.h"

int main(int argc, char* argv[]) {
    return lockToolMain(argc, argv);
}
