/*
 * Builds an alert title from a caller's first line, this machine's hardware id and the current
 * local time.
 */
#include "Pipeline/FailureReport.h"

#include "Statistics/PlatformInfo.h"
#include "platform/DateText.h"

namespace FailureReport {

std::string title(std::string_view firstLine) {
    return std::string(firstLine) + "\n" + PlatformInfo::hardwareId() + "\nTime:" +
           platform::alertDateText(std::chrono::system_clock::now());
}

}  // namespace FailureReport
