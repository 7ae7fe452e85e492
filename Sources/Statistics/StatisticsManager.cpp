#include "Statistics/StatisticsManager.h"

#include "Logger/Logger.h"
#include "Statistics/PlatformInfo.h"
#include "core/statistics/client.h"
#include "platform/Thread.h"
#include "platform/Uuid.h"

#include <log4cplus/mdc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr const char* emulatorType = "vbox";
constexpr const char* eventSource = "Dovarirovev";

// The platform's newline set, as UTF-8.
constexpr std::string_view lineEnds[] = {"\n", "\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};

// One text field of the record and the value a call writes into it.
struct Fill {
    std::string AppStatistics::*field;
    std::string value;
};

using Probes = StatisticsManager::Probes;

bool lacksNot(const std::string& virtualizationInfo) { return virtualizationInfo.find("NOT") == std::string::npos; }

// A probe asked once, at its first use, and then answered from what it said. Only the facade's
// worker asks it.
Probes::Text keptOnce(Probes::Text probe) {
    if (!probe) {
        return probe;
    }
    return [probe = std::move(probe), kept = std::make_shared<std::optional<std::string>>()] {
        if (!*kept) {
            *kept = probe();
        }
        return **kept;
    };
}

// The machine's names, versions, identifiers and hardware cannot change while the installer
// runs, so each of them is probed once; load, free memory and free disk space are probed anew
// for every call.
Probes keepingFixedFacts(Probes probes) {
    for (Probes::Text Probes::*fact :
         {&Probes::hardwareId, &Probes::macAddress, &Probes::ipAddress, &Probes::platformName, &Probes::appVersion,
          &Probes::virtualizationInfo, &Probes::cpu, &Probes::osName, &Probes::osArchitectureName, &Probes::ramTotal,
          &Probes::dotNetVersions, &Probes::gpuModelName, &Probes::haxmInfo, &Probes::openGLVersion,
          &Probes::openGLVendor, &Probes::openGLRenderer, &Probes::openGLExtensions}) {
        probes.*fact = keptOnce(std::move(probes.*fact));
    }
    return probes;
}

using Clock = std::chrono::steady_clock;

// What a call gives the client once its probes have run, and the line that says so.
struct Handover {
    std::vector<Fill> fills;
    bool cpuVirtualization = false;
    std::optional<std::int32_t> eventStatus;  // an action's
    void (Statistics::Client::*send)(const AppStatistics&) = nullptr;
    std::function<void()> line;
};

// A call queued for the worker: its probes, and the logging context of the calling thread, which
// its line carries as it did when the whole call ran there.
struct Job {
    log4cplus::MappedDiagnosticContextMap context;
    std::function<Handover()> probe;
};

// Where the callers, the worker and the ending meet, under one lock: the calls queued, how far
// the facade is in its life and where the worker is in its call. Any thread may call.
class CallLine {
public:
    // Where the worker is. Closing waits while it probes or logs, not while it hands over.
    enum class Place { waiting, probing, handingOver, logging };

    // A caller's: false, the call dropped, once closed.
    bool push(Job job) {
        {
            std::lock_guard lock(_mutex);
            if (isClosed()) {
                return false;
            }
            _jobs.push_back(std::move(job));
        }
        _changed.notify_all();
        return true;
    }

    bool closed() const {
        std::lock_guard lock(_mutex);
        return isClosed();
    }

    // The worker's: the next call, the worker then probing for it; none once stopped. Once
    // closed no call is queued, and the worker waits for its owner: a facade that lives through
    // the exit keeps its worker waiting there, never ended.
    std::optional<Job> next() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return _stage == Stage::stopped || !_jobs.empty(); });
        if (_jobs.empty()) {
            return std::nullopt;
        }
        Job job = std::move(_jobs.front());
        _jobs.pop_front();
        _place = Place::probing;
        return job;
    }

    // The worker's: false, and the worker stays where it is, once closed.
    bool moveTo(Place next) {
        std::lock_guard lock(_mutex);
        if (isClosed()) {
            return false;
        }
        _place = next;
        return true;
    }

    // The worker's, at the end of each call; during the final flush `postEvents` runs first.
    void callEnded(const std::function<void()>& postEvents) {
        std::lock_guard lock(_mutex);
        if (_stage == Stage::posting) {
            postEvents();
        }
        _place = Place::waiting;
        _changed.notify_all();
    }

    // The worker's last touch of the facade, or what a worker that never started leaves.
    void workerGone() {
        std::lock_guard lock(_mutex);
        _workerRunning = false;
        _changed.notify_all();
    }

    // True when every call queued so far has ended before the deadline, or, without one, when
    // the facade is closed.
    bool waitIdle(std::optional<Clock::time_point> deadline) {
        std::unique_lock lock(_mutex);
        auto idle = [this] { return _jobs.empty() && _place == Place::waiting; };
        if (deadline) {
            return _changed.wait_until(lock, *deadline, idle);
        }
        _changed.wait(lock, [&] { return isClosed() || idle(); });
        return idle();
    }

    void postEachCall() {
        std::lock_guard lock(_mutex);
        if (_stage == Stage::open) {
            _stage = Stage::posting;
        }
    }

    // Drops the queued calls; returns once the worker is out of its probes and its line, or at
    // the deadline. `cut` ends the probe under way.
    void close(Clock::time_point deadline, const std::function<void()>& cut) {
        std::deque<Job> dropped;
        {
            std::lock_guard lock(_mutex);
            _stage = Stage::closed;
            dropped.swap(_jobs);
        }
        _changed.notify_all();
        cut();
        std::unique_lock lock(_mutex);
        _changed.wait_until(lock, deadline,
                            [this] { return _place == Place::waiting || _place == Place::handingOver; });
    }

    // The owner's, once closed: lets the worker go and waits until it has gone.
    void stop() {
        std::unique_lock lock(_mutex);
        _stage = Stage::stopped;
        _changed.notify_all();
        _changed.wait(lock, [this] { return !_workerRunning; });
    }

private:
    // The facade only moves forward through these.
    enum class Stage {
        open,     // calls run; their events wait for the client's next period
        posting,  // the final flush has begun: each call's events are posted as soon as it ends
        closed,   // the end: no call starts, reaches the client or logs any more
        stopped,  // closed, and the owner lets the worker go
    };

    // With the lock held.
    bool isClosed() const { return _stage == Stage::closed || _stage == Stage::stopped; }

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<Job> _jobs;
    Stage _stage = Stage::open;
    Place _place = Place::waiting;
    bool _workerRunning = true;
};

// The one record, kept between calls and filled in place, and the client it goes to. Only the
// worker hands the record over; the client's flushes come from any thread.
class Record {
public:
    explicit Record(std::shared_ptr<Statistics::Client> client) : _client(std::move(client)) {}

    // Fills the record and gives it to the client, which may hold the caller here as long as it likes.
    void handOver(const Handover& handover) {
        for (const Fill& f : handover.fills) {
            _appInfo.*f.field = f.value;
        }
        _appInfo.cpuVirtualization = handover.cpuVirtualization;
        _appInfo.emulatorType = emulatorType;
        _appInfo.eventSource = eventSource;
        if (handover.eventStatus) {
            _appInfo.eventStatus = *handover.eventStatus;
        }
        if (_client) {
            (_client.get()->*handover.send)(_appInfo);
        }
    }

    // Has the client post what it holds, until the deadline at the latest (at once: without waiting).
    void flush(Clock::time_point deadline) const {
        if (_client) {
            (void)_client->flush(deadline);
        }
    }

private:
    const std::shared_ptr<Statistics::Client> _client;
    AppStatistics _appInfo;
};

// Logs a call's line with the caller's logging context.
void logInContext(const log4cplus::MappedDiagnosticContextMap& context, const std::function<void()>& line) {
    log4cplus::MDC& mdc = log4cplus::getMDC();
    for (const auto& [key, value] : context) {
        mdc.put(key, value);
    }
    line();
    mdc.clear();
}

// The facade's one worker: each call's probes, then its hand-over, then its line, one call after
// another, until the owner stops it. The thread owns the call line with the facade, so that its
// last touch of it, saying it has gone, is sound whenever the facade goes. Should the system
// start no thread, the line is closed before any call: the facade then drops every call.
void startWorker(const std::shared_ptr<CallLine>& calls, Record& record, PlatformInfo::CutOff& cutOff) {
    auto run = [calls, &record, &cutOff] {
        {
            const PlatformInfo::CutOff::Scope probesAnswerToCutOff(cutOff);
            while (std::optional<Job> job = calls->next()) {
                // The facade reports nothing to its callers, and the next call must still run.
                std::function<void()> line;
                try {
                    const Handover handover = job->probe();
                    if (calls->moveTo(CallLine::Place::handingOver)) {
                        record.handOver(handover);
                        line = handover.line;
                    }
                } catch (const std::exception& error) {
                    line = [failure = std::string(error.what())] {
                        Logger::shared().logError("A statistics call failed and was dropped: %@", failure);
                    };
                } catch (...) {
                    line = [] { Logger::shared().logError("A statistics call failed and was dropped: %@", "unknown error"); };
                }
                if (line && calls->moveTo(CallLine::Place::logging)) {
                    logInContext(job->context, line);
                }
                calls->callEnded([&record] { record.flush(Clock::now()); });
            }
        }
        calls->workerGone();
    };
    try {
        platform::startDetachedThread(std::move(run));
    } catch (...) {  // the system's limit of threads (std::system_error), or no memory to start one
        calls->workerGone();
        calls->close(Clock::now(), [] {});
    }
}

// The facade's one ending, whoever ends it: the final flush, the owner or the process's exit.
// From then on no call starts, reaches the client or logs, the queued calls are dropped and the
// probe under way is ended. The owner's end, the destructor, first lets the queued calls run,
// and returns once the worker has gone.
class Ending {
public:
    Ending(CallLine& calls, Record& record, PlatformInfo::CutOff& cutOff)
        : _calls(calls), _record(record), _cutOff(cutOff) {}
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;

    ~Ending() {
        (void)_calls.waitIdle(std::nullopt);
        if (_onExitList) {
            ExitList::get().leave(this);
        }
        close(Clock::now());
        _calls.stop();
    }

    // After each call that was queued: the first puts the facade on the exit list.
    void called() {
        if (!_onExitList.exchange(true)) {
            ExitList::get().join(this);
        }
    }

    // The calls still queued or under way must end before their events can be posted, and their
    // probes may take much of the bound: so what the client holds goes out now, and the events of
    // each call as soon as it ends, beside the next call's probes. The last tenth of the bound is
    // kept for closing; the last posts are waited for until the deadline, whatever the probes or
    // the network do.
    void flushThenClose(std::chrono::milliseconds bound) {
        const auto deadline = Clock::now() + bound;
        _calls.postEachCall();
        _record.flush(Clock::now());
        (void)_calls.waitIdle(deadline - bound / 10);
        close(deadline);
        _record.flush(deadline);
    }

private:
    // The facades that have had a call and are not destroyed: when the process exits they are
    // closed, so that no call of theirs runs, sends or logs while the logging library and the
    // other static objects go. The list is made at the first call of any facade, which at
    // start-up is after the logging library was set up, so the process takes the list down,
    // closing its facades, before the library.
    class ExitList {
    public:
        static ExitList& get() {
            static ExitList list;
            return list;
        }
        void join(Ending* facade) {
            std::lock_guard lock(_mutex);
            _facades.push_back(facade);
        }
        void leave(Ending* facade) {
            std::lock_guard lock(_mutex);
            std::erase(_facades, facade);
        }
        ~ExitList() {
            std::lock_guard lock(_mutex);
            for (Ending* facade : _facades) {
                facade->close(Clock::now() + std::chrono::milliseconds(100));
            }
        }

    private:
        ExitList() = default;
        std::mutex _mutex;
        std::vector<Ending*> _facades;
    };

    // Returns once the worker is out of its probes and its line, or at the deadline should a
    // probe that runs no child hold it up. A hand-over to the client under way is not waited
    // for, as the client may hold it for as long as it likes; the call logs nothing after it.
    void close(Clock::time_point deadline) {
        _calls.close(deadline, [this] { _cutOff.cut(); });
    }

    CallLine& _calls;
    Record& _record;
    PlatformInfo::CutOff& _cutOff;
    std::atomic<bool> _onExitList{false};
};

}  // namespace

struct StatisticsManager::Impl {
    Impl(std::shared_ptr<Statistics::Client> client, Probes machineProbes)
        : probes(keepingFixedFacts(std::move(machineProbes))), instId(removingDashes(platform::newUuidText())),
          record(std::move(client)) {
        startWorker(calls, record, cutOff);
    }

    static std::string removingDashes(std::string text) {
        text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
        return text;
    }

    // The probe's text without line ends at either end; nothing once closed.
    std::string ask(const Probes::Text& probe) const {
        if (!probe || calls->closed()) {
            return {};
        }
        return converToCppString(probe());
    }

    // The fields both calls fill first, in this order.
    std::vector<Fill> identityFills() const {
        return {
        {&AppStatistics::hardwareId, ask(probes.hardwareId)},
        {&AppStatistics::installationId, converToCppString(instId)},
        {&AppStatistics::localMacAddress, ask(probes.macAddress)},
        {&AppStatistics::localIpAddress, ask(probes.ipAddress)},
        };
    }

    // Queues a call for the worker; dropped once closed.
    void post(std::function<Handover()> probe) {
        if (calls->push(Job{log4cplus::getMDC().getContext(), std::move(probe)})) {
            ending.called();
        }
    }

    const Probes probes;
    const std::string instId;
    // Belongs to the worker alone.
    Record record;
    // Ends the worker's probes when the facade closes.
    PlatformInfo::CutOff cutOff;
    // Shared with the worker's thread.
    const std::shared_ptr<CallLine> calls = std::make_shared<CallLine>();
    mutable std::mutex referrerMutex;
    std::string referrerUrl;
    // Last, so that the owner's end runs while everything the worker uses still exists.
    Ending ending{*calls, record, cutOff};
};

StatisticsManager::Probes StatisticsManager::Probes::platform() {
    Probes probes;
    probes.hardwareId = PlatformInfo::hardwareId;
    probes.macAddress = PlatformInfo::macAddress;
    probes.ipAddress = PlatformInfo::ipAddress;
    probes.platformName = PlatformInfo::platformName;
    probes.appVersion = PlatformInfo::appVersion;
    probes.virtualizationInfo = PlatformInfo::virtualizationInfo;
    probes.cpu = PlatformInfo::cpu;
    probes.cpuUsage = PlatformInfo::cpuUsage;
    probes.osName = PlatformInfo::osName;
    probes.osArchitectureName = PlatformInfo::osArchitectureName;
    probes.ramTotal = PlatformInfo::ramTotal;
    probes.ramFree = PlatformInfo::ramFree;
    probes.hddFreeSpace = PlatformInfo::hddFreeSpace;
    probes.dotNetVersions = PlatformInfo::dotNetVersions;
    probes.gpuModelName = PlatformInfo::gpuModelName;
    probes.haxmInfo = PlatformInfo::haxmInfo;
    probes.openGLVersion = PlatformInfo::openGLVersion;
    probes.openGLVendor = PlatformInfo::openGLVendor;
    probes.openGLRenderer = PlatformInfo::openGLRenderer;
    probes.openGLExtensions = PlatformInfo::openGLExtensions;
    probes.bandwidth = PlatformInfo::bandwidth;
    return probes;
}

StatisticsManager::StatisticsManager() : StatisticsManager(Statistics::makeClient(true), Probes::platform()) {}

StatisticsManager::StatisticsManager(std::shared_ptr<Statistics::Client> client, Probes probes)
    : _impl(std::make_unique<Impl>(std::move(client), std::move(probes))) {}

StatisticsManager::~StatisticsManager() = default;

StatisticsManager& StatisticsManager::shared() {
    // Leaked on purpose: workers may still call it while the process ends.
    static StatisticsManager* instance = new StatisticsManager();
    return *instance;
}

std::string StatisticsManager::installId() const { return _impl->instId; }

std::string StatisticsManager::referrerUrl() const {
    std::lock_guard lock(_impl->referrerMutex);
    return _impl->referrerUrl;
}

void StatisticsManager::setReferrerUrl(const std::string& referrerUrl) {
    std::lock_guard lock(_impl->referrerMutex);
    _impl->referrerUrl = referrerUrl;
}

void StatisticsManager::sendAction(std::int64_t code) {
    if (code == 0) {
        return;
    }
    Impl& d = *_impl;
    d.post([&d, code, referrer = referrerUrl()] {
        Handover handover;
        handover.cpuVirtualization = lacksNot(d.ask(d.probes.virtualizationInfo));
        handover.fills = d.identityFills();
        handover.fills.insert(handover.fills.end(), {
            {&AppStatistics::localOsName, d.ask(d.probes.platformName)},
            {&AppStatistics::version, d.ask(d.probes.appVersion)},
            {&AppStatistics::bundleSourceUrl, converToCppString(referrer)},
        });
        handover.eventStatus = converStatisticsAction2AppStatistics(code);
        handover.send = &Statistics::Client::sendAction;
        handover.line = [code] { Logger::shared().logInfo("Action statistics with event status %d has been sent.", code); };
        return handover;
    });
}

void StatisticsManager::sendSystemInfo(std::uint64_t bandwidth) {
    Impl& d = *_impl;
    d.post([&d, bandwidth] {
        Handover handover;
        handover.cpuVirtualization = lacksNot(d.ask(d.probes.virtualizationInfo));
        handover.fills = d.identityFills();
        handover.fills.insert(handover.fills.end(), {
            {&AppStatistics::version, d.ask(d.probes.appVersion)},
            {&AppStatistics::cpu, d.ask(d.probes.cpu)},
            {&AppStatistics::cpuUsage, d.ask(d.probes.cpuUsage)},
            {&AppStatistics::localOsName, d.ask(d.probes.osName)},
            {&AppStatistics::osArchitecture, d.ask(d.probes.osArchitectureName)},
            {&AppStatistics::ram, d.ask(d.probes.ramTotal)},
            {&AppStatistics::ramFree, d.ask(d.probes.ramFree)},
            {&AppStatistics::hddFreeSpace, d.ask(d.probes.hddFreeSpace)},
            {&AppStatistics::dotNetVersions, d.ask(d.probes.dotNetVersions)},
            {&AppStatistics::gpu, d.ask(d.probes.gpuModelName)},
            {&AppStatistics::haxm, d.ask(d.probes.haxmInfo)},
            {&AppStatistics::bandwidth, d.probes.bandwidth ? converToCppString(d.probes.bandwidth(bandwidth)) : ""},
            {&AppStatistics::openGLVersion, d.ask(d.probes.openGLVersion)},
            {&AppStatistics::openGLVendor, d.ask(d.probes.openGLVendor)},
            {&AppStatistics::openGLRenderer, d.ask(d.probes.openGLRenderer)},
            {&AppStatistics::openGLExtensions, d.ask(d.probes.openGLExtensions)},
        });
        handover.send = &Statistics::Client::sendSystemInfo;
        handover.line = [bandwidth] { Logger::shared().logInfo("SysInfo statistics with bandwidth %d has been sent.", bandwidth); };
        return handover;
    });
}

void StatisticsManager::flushBeforeExit(std::chrono::milliseconds bound) {
    _impl->ending.flushThenClose(bound);
}

std::int32_t StatisticsManager::converStatisticsAction2AppStatistics(std::int64_t code) {
    const bool kept = (code >= 1 && code <= 6) || (code >= 21 && code <= 24) || code == 31 || code == 36;
    return kept ? static_cast<std::int32_t>(code) : 0;
}

std::string StatisticsManager::converToCppString(std::string_view text) {
    auto strip = [&](auto hasAtEnd, auto removeAtEnd) {
        for (bool removed = true; removed;) {
            removed = false;
            for (std::string_view lineEnd : lineEnds) {
                if (hasAtEnd(lineEnd)) {
                    removeAtEnd(lineEnd.size());
                    removed = true;
                    break;
                }
            }
        }
    };
    strip([&](std::string_view end) { return text.starts_with(end); }, [&](std::size_t n) { text.remove_prefix(n); });
    strip([&](std::string_view end) { return text.ends_with(end); }, [&](std::size_t n) { text.remove_suffix(n); });
    return std::string(text);
}
