#include "App/AppDelegate.h"

#include "Logger/Logger.h"
#include "Statistics/StatisticsManager.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/RunLoop.h"

#include <system_error>

AppDelegate& AppDelegate::shared() {
    static AppDelegate* delegate = new AppDelegate();
    return *delegate;
}

std::shared_ptr<MainTask> AppDelegate::mainTask() {
    platform::assertMainThread();
    if (!_mainTask) {
        _mainTask = std::make_shared<MainTask>();
    }
    return _mainTask;
}

void AppDelegate::applicationDidFinishLaunching() {
    // A killed run could not remove its own folder; nothing waits for this.
    try {
        platform::dispatch::asyncGlobal([] { platform::removeEndedRunDirectories(); });
    } catch (const std::system_error& error) {
        Logger::shared().logWarn("The folders of ended runs are left: %@", error.what());
    }
}

void AppDelegate::applicationWillTerminate() {
    platform::assertMainThread();
    Logger::shared().logInfo("App will terminate");
    // A password prompt still asking goes with the installer, and its batch never starts.
    mainTask()->cancelBatchPrompt();
    // The marker belongs to the installation that holds the lock: a run turned away by the lock,
    // or one that has given it back, would pull it from under the running one.
    if (mainTask()->holdsLock()) {
        mainTask()->terminateRootTask();
    } else {
        Logger::shared().logInfo("This run does not hold the lock; the marker is left as it is.");
    }
    StatisticsManager::shared().flushBeforeExit();
}
