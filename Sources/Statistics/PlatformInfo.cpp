/*
 * Gathers facts about the machine: most getters run one shell command under /bin/sh and hand its
 * output to a matching FromOutput rule, which turns the raw text into the reported string. Every
 * child goes through runChild, which answers to the calling thread's CutOff when a Scope has
 * installed one, so another thread can stop the probes. The OpenGL facts come from one JSON object
 * printed by a bundled tool, cached under a mutex until resetOpenGlinfo.
 */
#include "Statistics/PlatformInfo.h"

#include "Tasks/BashTask.h"
#include "platform/Bundle.h"
#include "platform/MachineFacts.h"
#include "platform/Paths.h"
#include "platform/Utf8.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

namespace {

// The cut-off the calling thread's probes answer to, if any.
thread_local PlatformInfo::CutOff* currentCutOff = nullptr;

// Runs a probe's child to its end, or until the calling thread's cut-off ends it.
std::optional<std::string> runChild(const std::string& path, const std::vector<std::string>& arguments) {
    auto process = platform::Process::create();
    process->setLaunchPath(path);
    process->setArguments(arguments);
    // With no cut-off installed on this thread, the child simply runs to its end.
    return currentCutOff != nullptr ? currentCutOff->run(process) : BashTask::executeToEnd(process);
}

// The commands run in the C locale, so that the numbers they print are read the same whatever
// the user's locale. Output that is not UTF-8 decodes to no text, and the rules read it as such.
std::string runShell(const std::string& command) {
    // A nullopt from runChild, for one a cut before launch, becomes empty text, so every rule must
    // also cope with "".
    std::string output = runChild("/bin/sh", {"-c", "export LC_ALL=C; " + command}).value_or("");
    return platform::utf8::isValid(output) ? output : "";
}

std::string removingAll(std::string text, const std::string& piece) {
    // After an erase the search resumes at the same index, since the rest of the text has moved
    // up: "a-b-c" with "-" gives "abc".
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) {
        text.erase(at, piece.size());
    }
    return text;
}

std::string replacingLineFeeds(std::string text, char with) {
    std::replace(text.begin(), text.end(), '\n', with);
    return text;
}

template <typename... Args>
std::string formatted(const char* format, Args... args) {
    // snprintf cuts longer output to fit the 64 bytes and always ends it with a null.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

// Also serialises runs of the tool, since openGlinfo holds it while the tool runs.
std::mutex openGlinfoMutex;
std::optional<platform::json::Value> cachedOpenGlinfo;  // until a run of the tool gave an object

std::string openGlMember(const char* key) {
    const auto info = PlatformInfo::openGlinfo();
    // No object, or no such string member, gives empty text.
    return info ? info->stringMember(key).value_or("") : "";
}

// The first non-loopback interface with a hardware address that is not all zeros.
const char* const macAddressCommand =
    "for f in /sys/class/net/*/address; do d=${f%/address}; [ \"${d##*/}\" = lo ] && continue; "
    "a=$(cat \"$f\" 2>/dev/null); [ -z \"$a\" ] || [ \"$a\" = 00:00:00:00:00:00 ] && continue; echo \"$a\"; break; done";

// Asks the routing table only; nothing is sent to the address.
const char* const ipAddressCommand =
    "d=$(ip route get 8.8.8.8 2>/dev/null | sed -n 's/.* dev \\([^ ]*\\).*/\\1/p' | head -n 1); "
    "[ -n \"$d\" ] && ip -4 addr show dev \"$d\" 2>/dev/null | grep 'inet ' | head -n 1 | sed 's/.*inet \\([0-9.]*\\).*/\\1/'";

// Only the first "model name" line, with its label, the colon and the spaces after it removed.
const char* const cpuCommand = "grep -m 1 '^model name' /proc/cpuinfo | sed 's/^model name[[:space:]]*: *//'";

// Two samples of the processor counters a quarter second apart, printed as a load line and then
// stripped down to "user,sys,idle".
const char* const cpuUsageCommand =
    "{ head -n 1 /proc/stat; sleep 0.25; head -n 1 /proc/stat; } | awk "
    "'NR==1{u=$2+$3;s=$4+$7+$8;i=$5+$6;next}"
    "{du=$2+$3-u;ds=$4+$7+$8-s;di=$5+$6-i;t=du+ds+di;if(t<=0)t=1;"
    "printf \"CPU usage: %.2f%% user, %.2f%% sys, %.2f%% idle \\n\",100*du/t,100*ds/t,100*di/t}' "
    "|grep \"CPU usage:\" | tr -d '\n' | tr -d \"CPU usageryidl:%\"";

// Prints the name and then the version id, each on its own line with quotes removed;
// osNameFromOutput joins them.
const char* const osNameCommand =
    "f=/etc/os-release; [ -r \"$f\" ] || f=/usr/lib/os-release; "
    "grep -m 1 '^NAME=' \"$f\" | cut -d= -f2- | tr -d '\"'; grep -m 1 '^VERSION_ID=' \"$f\" | cut -d= -f2- | tr -d '\"'";

// Falls back to printing 64 when getconf fails and the machine name contains 64; anything else
// leaves the rule with "32 bit".
const char* const osArchitectureCommand =
    "getconf LONG_BIT 2>/dev/null || { uname -m | grep -q 64 && echo 64; }";

// Installed memory from the online memory blocks, else the kernel's usable total.
const char* const ramTotalCommand =
    "b=$(cat /sys/devices/system/memory/block_size_bytes 2>/dev/null); "
    "n=$(cat /sys/devices/system/memory/memory*/online 2>/dev/null | grep -c 1); "
    "if [ -n \"$b\" ] && [ \"$n\" -gt 0 ]; then echo $((0x$b * n)); "
    "else awk '/^MemTotal:/{printf \"%.0f\\n\", $2*1024}' /proc/meminfo; fi";

// MemFree is in KiB; dividing by 4 gives 4096-byte pages, the unit ramFreeFromOutput multiplies
// back: 8388608 kB prints "Pages free: 2097152.".
const char* const ramFreeCommand = "awk '/^MemFree:/{printf \"Pages free: %d.\\n\", $2/4}' /proc/meminfo | grep free";

// -P keeps each row on one line; the first row holding "/" is the root's, e.g. "/dev/sda1 100G 40G
// 60G 40% /", whose fourth column is the available space.
const char* const hddFreeSpaceCommand = "df -h -P / | grep -m 1 '/'";

// Prints nothing when mono is not on the search path, so the reported text is empty.
const char* const dotNetVersionsCommand = "command -v mono >/dev/null 2>&1 && mono --version";

// Prints the marker of the loaded accelerator module that the rule looks for.
const char* const haxmCommand = "grep -q -w haxm /proc/modules 2>/dev/null && echo com.intel.kext.intelhaxm";

// Prints the marker the rule looks for only when a vmx or svm processor flag is listed.
const char* const virtualizationCommand = "grep -q -w -E 'vmx|svm' /proc/cpuinfo && echo VMX";

}  // namespace

// Installs this cut-off for the calling thread and keeps the one it replaced, so scopes can nest
// and the destructor restores the outer one.
PlatformInfo::CutOff::Scope::Scope(CutOff& cutOff) : _previous(std::exchange(currentCutOff, &cutOff)) {}

PlatformInfo::CutOff::Scope::~Scope() { currentCutOff = _previous; }

// From here on every run on this cut-off returns nullopt without launching its child; the child
// running now, if any, is terminated after the lock is released.
void PlatformInfo::CutOff::cut() {
    std::shared_ptr<platform::Process> running;
    {
        std::lock_guard lock(_mutex);
        _cut = true;
        running = _running;
    }
    // A child about to be launched is ended as soon as it starts.
    if (running) {
        running->terminate();
    }
}

// Checking _cut and recording the process under one lock means a concurrent cut either sees this
// process and terminates it, or has already set _cut so nothing is launched.
std::optional<std::string> PlatformInfo::CutOff::run(const std::shared_ptr<platform::Process>& process) {
    {
        std::lock_guard lock(_mutex);
        if (_cut) {
            return std::nullopt;
        }
        _running = process;
    }
    auto output = BashTask::executeToEnd(process);
    std::lock_guard lock(_mutex);
    // Cleared after the end, so a later cut does not terminate a process that has finished.
    _running.reset();
    return output;
}

// A stored hwid.dat wins over the platform UUID; content that is not UTF-8 gives empty text, and
// an error while checking existence counts as no file.
std::string PlatformInfo::hardwareId() {
    const std::filesystem::path file = platform::paths::applicationSupportDirectory() / "hwid.dat";
    std::error_code error;
    if (std::filesystem::exists(file, error)) {
        std::ifstream in(file, std::ios::binary);
        std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return platform::utf8::isValid(content) ? content : "";
    }
    // Dashes removed: "12AB-34CD" becomes "12AB34CD".
    return removingAll(platform::machine::platformUuid(), "-");
}

std::string PlatformInfo::macAddress() { return macAddressFromOutput(runShell(macAddressCommand)); }
std::string PlatformInfo::ipAddress() { return ipAddressFromOutput(runShell(ipAddressCommand)); }
std::string PlatformInfo::cpu() { return cpuFromOutput(runShell(cpuCommand)); }
std::string PlatformInfo::cpuUsage() { return cpuUsageFromOutput(runShell(cpuUsageCommand)); }
std::string PlatformInfo::osName() { return osNameFromOutput(runShell(osNameCommand)); }
std::string PlatformInfo::osArchitectureName() { return osArchitectureNameFromOutput(runShell(osArchitectureCommand)); }
std::string PlatformInfo::ramTotal() { return ramTotalFromOutput(runShell(ramTotalCommand)); }
std::string PlatformInfo::ramFree() { return ramFreeFromOutput(runShell(ramFreeCommand)); }
std::string PlatformInfo::hddFreeSpace() { return hddFreeSpaceFromOutput(runShell(hddFreeSpaceCommand)); }
std::string PlatformInfo::dotNetVersions() { return dotNetVersionsFromOutput(runShell(dotNetVersionsCommand)); }
std::string PlatformInfo::gpuModelName() { return platform::machine::gpuModelName(); }
std::string PlatformInfo::haxmInfo() { return haxmInfoFromOutput(runShell(haxmCommand)); }
std::string PlatformInfo::virtualizationInfo() { return virtualizationInfoFromOutput(runShell(virtualizationCommand)); }

std::string PlatformInfo::macAddressFromOutput(const std::string& output) {
    // Line feeds and colons removed, letters upper-cased: "aa:bb:cc:00:11:22\n" becomes
    // "AABBCC001122".
    std::string address = removingAll(removingAll(output, "\n"), ":");
    std::transform(address.begin(), address.end(), address.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return address;
}

std::string PlatformInfo::ipAddressFromOutput(const std::string& output) { return removingAll(output, "\n"); }

std::string PlatformInfo::cpuUsageFromOutput(const std::string& output) {
    std::vector<std::string> parts;
    std::stringstream stream(output);
    // Output of cpuUsageCommand looks like "12.34,5.67,81.99": user, sys, idle.
    for (std::string part; std::getline(stream, part, ',');) {
        parts.push_back(part);
    }
    // A part that is not there counts as no load.
    const auto partValue = [&parts](std::size_t index) { return index < parts.size() ? std::strtof(parts[index].c_str(), nullptr) : 0.0f; };
    // Load is user plus sys: the example gives about 18.01, printed with %g as "18.01%"; empty
    // output gives "0%".
    const float load = partValue(0) + partValue(1);
    return formatted("%g%%", static_cast<double>(load));
}

// The name and version lines joined by spaces; the final line feed becomes a trailing space.
std::string PlatformInfo::osNameFromOutput(const std::string& output) { return replacingLineFeeds(output, ' '); }

std::string PlatformInfo::osArchitectureNameFromOutput(const std::string& output) {
    // atoi reads the leading number, so "64\n" gives "64 bit"; empty output or any other number
    // gives "32 bit".
    return std::atoi(output.c_str()) == 64 ? "64 bit" : "32 bit";
}

std::string PlatformInfo::ramTotalFromOutput(const std::string& output) {
    const long long bytes = std::strtoll(output.c_str(), nullptr, 10);
    // Whole GiB, truncated: 17179869184 bytes gives "16Gb", 16.9 GiB still "16Gb", and unreadable
    // output "0Gb".
    return std::to_string(bytes / 1073741824LL) + "Gb";
}

std::string PlatformInfo::ramFreeFromOutput(const std::string& output) {
    const long long pages = std::strtoll(removingAll(output, "Pages free:").c_str(), nullptr, 10);
    const float kib = 1.0f / 1024.0f;
    // Pages of 4096 bytes in GiB: 2097152 pages gives 8.00, printed " 8.00Gb" with width 5.
    const float gib = static_cast<float>(static_cast<unsigned long long>(pages)) * 4096.0f * kib * kib * kib;
    return formatted("%5.2fGb", static_cast<double>(gib));
}

std::string PlatformInfo::hddFreeSpaceFromOutput(const std::string& output) {
    std::vector<std::string> columns;
    std::string column;
    // The appended space flushes the last column; runs of blanks make no empty columns.
    for (char c : output + " ") {
        if (c == ' ' || c == '\t') {
            if (!column.empty()) {
                columns.push_back(column);
            }
            column.clear();
        } else {
            column += c;
        }
    }
    // Fewer than four columns, as for empty output, gives empty text.
    return columns.size() > 3 ? columns[3] : "";
}

std::string PlatformInfo::dotNetVersionsFromOutput(const std::string& output) { return replacingLineFeeds(output, ' '); }

std::string PlatformInfo::haxmInfoFromOutput(const std::string& output) {
    return output.find("com.intel.kext.intelhaxm") != std::string::npos ? "HAXM is installed." : "HAXM is NOT installed.";
}

std::string PlatformInfo::virtualizationInfoFromOutput(const std::string& output) {
    return output.find("VMX") != std::string::npos ? "Virtualization is enabled in the firmware."
                                                   : "Virtualization is NOT enabled in the firmware.";
}

std::string PlatformInfo::bandwidth(std::uint64_t bytesPerSecond) {
    // A zero rate gives empty text rather than " 0.00 kb/s".
    if (bytesPerSecond == 0) {
        return "";
    }
    // Multiplying by 1/1024: 2048 bytes per second gives " 2.00 kb/s".
    const float kilobytes = static_cast<float>(bytesPerSecond) * 0.0009765625f;
    return formatted("%5.2f kb/s", static_cast<double>(kilobytes));
}

std::filesystem::path PlatformInfo::configsFolderPath(const std::string& relativePath) {
    // Only the folder of Configs.json counts, so relativePath is resolved from the resource path's
    // Configs folder; "../utility/sysinfo-app" reaches a utility folder beside it.
    const std::filesystem::path configs = platform::Bundle::mainBundle().resourcePath() / "Configs" / "Configs.json";
    return configs.parent_path() / relativePath;
}

std::optional<platform::json::Value> PlatformInfo::openGlinfo() {
    std::lock_guard lock(openGlinfoMutex);
    // Only a parsed object is cached, so a failed or non-object run leaves the cache empty and the
    // next call runs the tool again; other callers wait on the mutex meanwhile.
    if (cachedOpenGlinfo) {
        return cachedOpenGlinfo;
    }
    const std::string output = runChild(configsFolderPath("../utility/sysinfo-app").string(), {}).value_or("");
    auto parsed = platform::json::Value::parse(output);
    if (parsed && parsed->isObject()) {
        cachedOpenGlinfo = std::move(parsed);
    }
    return cachedOpenGlinfo;
}

void PlatformInfo::resetOpenGlinfo() {
    std::lock_guard lock(openGlinfoMutex);
    // The next openGlinfo call runs the tool again.
    cachedOpenGlinfo.reset();
}

std::string PlatformInfo::openGLVersion() { return openGlMember("Version"); }
std::string PlatformInfo::openGLVendor() { return openGlMember("Vendor"); }
std::string PlatformInfo::openGLRenderer() { return openGlMember("Renderer"); }
std::string PlatformInfo::openGLExtensions() { return openGlMember("Extensions"); }

std::string PlatformInfo::appVersion() {
    return appVersionFromShortVersion(platform::Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleShortVersionString").value_or(""));
}

std::string PlatformInfo::appVersionFromShortVersion(const std::string& shortVersion) {
    const bool usable = !shortVersion.empty() && shortVersion.find("VERSION") == std::string::npos;
    return (usable ? shortVersion : "0.0.0") + ".0";
}
