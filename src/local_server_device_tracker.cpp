#include "local_server_device_tracker.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "local_server_phone_log.h"
#include "platform.h"
#include "platform_process.h"

namespace vyr {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Thrown on the tracker's thread when stop() asks it to end; whatever child is running is ended
// on the way out.
struct Stopped
{ };

} // namespace

struct DeviceTracker::Impl
{
    Impl(std::string adbPath, int hostPort, LogSink log, DeviceListSink devices,
        DeviceTrackerTiming timing, DeviceTrackerStart start)
        : adbPath(std::move(adbPath)),
          hostPort(hostPort),
          log(std::move(log)),
          devicesSink(std::move(devices)),
          timing(timing),
          start(std::move(start))
    { }

    // What the list that apply() takes changes.
    struct Changes
    {
        std::vector<DeviceStatus> next;
        // Indices into `next` of the devices that came or changed state.
        std::vector<size_t> changed;
        std::vector<DeviceStatus> gone;
        bool modelsChanged = false;
    };

    void run();
    void follow();
    void startStream();
    void pollDevices();
    void doWhatIsDue();
    std::optional<SteadyClock::time_point> nextWake() const;
    void readStream();
    void streamEnded();
    void waitFor(const std::vector<int> &fds, std::optional<SteadyClock::time_point> until) const;
    AdbRun askAdb(const std::vector<std::string> &arguments) const;
    bool apply(const std::vector<AdbDevice> &list);
    Changes compare(const std::vector<AdbDevice> &list) const;
    void greet(DeviceStatus &device, bool first);
    void lookUpModels(std::vector<DeviceStatus> &list) const;
    void advise(const DeviceStatus &device);
    void adviseStillOffline();
    void settleAfter(bool changed);
    void settlePoll();
    void check();
    void reverse(DeviceStatus &device, bool restoring, bool announce = true);
    int portFor(const DeviceStatus &device) const;
    bool takeBack(DeviceStatus &device, const std::string &target);
    void report();
    void write(const std::string &line) const;

    const std::string adbPath;
    const int hostPort;
    const LogSink log;
    const DeviceListSink devicesSink;
    const DeviceTrackerTiming timing;
    const DeviceTrackerStart start;

    // stop() writes to it; every wait of the thread ends on it.
    Pipe stopPipe;
    std::thread thread;
    std::vector<std::string> reversedAtStop;

    // The tracker thread's own, read by stop() only after it has ended.
    std::vector<DeviceStatus> devices;
    std::optional<std::vector<DeviceStatus>> reported;
    bool firstList = true;
    // Offline devices and when they get the advice to plug in again, if still offline then.
    std::map<std::string, SteadyClock::time_point> offlineAdviceDue;
    // The state whose advice each device was given last: a list that says it again is quiet.
    std::map<std::string, std::string> advised;
    // The next look at `adb devices -l` while a device is unsettled, and the interval to it.
    std::optional<SteadyClock::time_point> nextSettlePoll;
    milliseconds settleInterval { 0 };
    // Devices whose `adb reverse --list` printed nothing right after a reversal that worked (an
    // adb that lacks it): their list is not read again until they come anew.
    std::set<std::string> unlisted;
    // When the tool last put back a device's port 9090 that another program had taken; and the
    // devices left to that program (taken again within a minute), until they come anew.
    std::map<std::string, SteadyClock::time_point> retaken;
    std::set<std::string> yielded;

    // The loop's own: the device stream (or the poll of `adb devices` where it is unknown), when
    // it starts again after it ended, and the next check of the reversals.
    bool polling = false;
    std::optional<ChildProcess> stream;
    TrackDevicesReader reader;
    bool streamDelivered = false;
    int endsWithoutList = 0;
    milliseconds backOff { 0 };
    SteadyClock::time_point nextStart;
    SteadyClock::time_point nextPoll;
    std::optional<SteadyClock::time_point> nextCheck;
    bool startFailureLogged = false;
};

DeviceTracker::DeviceTracker(std::string adbPath, int hostPort, LogSink log, DeviceListSink devices,
    DeviceTrackerTiming timing, DeviceTrackerStart start)
    : _impl([&] {
          try {
              return std::make_unique<Impl>(std::move(adbPath), hostPort, std::move(log),
                  std::move(devices), timing, std::move(start));
          } catch (const Error &error) {
              throw Error(std::string("cannot follow devices: ") + error.what());
          }
      }())
{
    _impl->thread = std::thread([impl = _impl.get()] { impl->run(); });
}

DeviceTracker::~DeviceTracker()
{
    stop();
}

std::vector<std::string> DeviceTracker::stop()
{
    if (!_impl->thread.joinable())
        return _impl->reversedAtStop;
    _impl->stopPipe.wake();
    _impl->thread.join();
    for (const DeviceStatus &device : _impl->devices) {
        if (device.reversed)
            _impl->reversedAtStop.push_back(device.serial);
    }
    // A device that the start reversed and the tracker does not know (stopped before adb's
    // first list was taken in, or gone meanwhile) is taken back too: a gone one only fails.
    for (const std::string &serial : _impl->start.reversedSerials) {
        if (std::none_of(_impl->devices.begin(), _impl->devices.end(),
                [&](const DeviceStatus &device) { return device.serial == serial; }))
            _impl->reversedAtStop.push_back(serial);
    }
    return _impl->reversedAtStop;
}

void DeviceTracker::Impl::run()
{
    try {
        follow();
    } catch (const Stopped &) {
        // Asked to end: the children have been ended on the way here.
    } catch (const std::exception &error) {
        printConsoleLine(std::string("cannot follow devices: ") + error.what());
    }
}

// The loop of the thread: the device stream (or the poll of `adb devices` where the stream is
// unknown), the periodic check, and sleep in between: it wakes only for output, a deadline or
// stop().
void DeviceTracker::Impl::follow()
{
    backOff = timing.firstBackOff;
    nextStart = nextPoll = SteadyClock::now();
    // Without adb the start has said so, and where it looked.
    startFailureLogged = start.adbMissing;
    for (;;) {
        if (!polling && !stream && SteadyClock::now() >= nextStart)
            startStream();
        if (polling && SteadyClock::now() >= nextPoll)
            pollDevices();
        doWhatIsDue();
        waitFor(stream ? stream->descriptors() : std::vector<int> {}, nextWake());
        if (stream)
            readStream();
    }
}

void DeviceTracker::Impl::startStream()
{
    try {
        stream.emplace(adbPath, adbTrackDevicesArguments());
        reader = {};
        streamDelivered = false;
        if (start.phones)
            start.phones->setAdbMissing(false);
    } catch (const Error &error) {
        if (!std::exchange(startFailureLogged, true))
            write(std::string("⚠️ Cannot follow devices: ") + error.what());
        nextStart = SteadyClock::now() + timing.lastBackOff;
    }
}

void DeviceTracker::Impl::pollDevices()
{
    const bool firstPoll = !nextCheck;
    const AdbRun listing = askAdb(adbDevicesArguments());
    if (listing.succeeded()) {
        settleAfter(apply(parseAdbDevices(listing.output)));
        if (firstPoll)
            nextCheck = SteadyClock::now();
    }
    nextPoll = SteadyClock::now() + timing.pollInterval;
}

// The deadlines that have come: the look at an unsettled device, the advice to a device that
// stayed offline, the check of the reversals.
void DeviceTracker::Impl::doWhatIsDue()
{
    if (nextSettlePoll && SteadyClock::now() >= *nextSettlePoll)
        settlePoll();
    adviseStillOffline();
    if (nextCheck && SteadyClock::now() >= *nextCheck) {
        check();
        nextCheck = SteadyClock::now() + timing.checkInterval;
    }
}

std::optional<SteadyClock::time_point> DeviceTracker::Impl::nextWake() const
{
    std::optional<SteadyClock::time_point> until = nextCheck;
    auto earliest
        = [&](SteadyClock::time_point when) { until = until ? std::min(*until, when) : when; };
    if (nextSettlePoll)
        earliest(*nextSettlePoll);
    for (const auto &[serial, due] : offlineAdviceDue)
        earliest(due);
    if (polling)
        earliest(nextPoll);
    else if (!stream)
        earliest(nextStart);
    else if (stream->exitNeedsPolling())
        earliest(SteadyClock::now() + milliseconds(1000));
    return until;
}

void DeviceTracker::Impl::readStream()
{
    stream->readAvailable();
    try {
        for (const std::vector<AdbDevice> &list : reader.feed(stream->takeOutput())) {
            settleAfter(apply(list));
            // Each (re)start of the stream is checked at once: a restarted adb server has
            // dropped every reversal.
            if (!std::exchange(streamDelivered, true))
                nextCheck = SteadyClock::now();
            endsWithoutList = 0;
            backOff = timing.firstBackOff;
        }
    } catch (const Error &) {
        // Not the stream that was expected: the listing works with any adb.
        stream.reset();
        polling = true;
        nextPoll = SteadyClock::now();
        return;
    }
    if (stream->finished())
        streamEnded();
}

void DeviceTracker::Impl::streamEnded()
{
    // `adb kill-server` ends the stream with status 0 and no text, like a lost server.
    const bool unknown = adbReportsUnknownCommand(stream->errorOutput());
    if (!streamDelivered)
        ++endsWithoutList;
    stream.reset();
    if (unknown || endsWithoutList >= 2) {
        polling = true;
        nextPoll = SteadyClock::now();
        return;
    }
    nextStart = SteadyClock::now() + backOff;
    if (!streamDelivered)
        backOff = std::min(backOff * 2, timing.lastBackOff);
}

void DeviceTracker::Impl::waitFor(
    const std::vector<int> &fds, std::optional<SteadyClock::time_point> until) const
{
    if (waitForReadable(fds, until, stopPipe.readEnd()))
        throw Stopped {};
}

// A short run of adb, ended early when stop() is called.
AdbRun DeviceTracker::Impl::askAdb(const std::vector<std::string> &arguments) const
{
    AdbRun result = runAdb(adbPath, arguments, timing.runTimeout, stopPipe.readEnd());
    if (result.end == AdbRunEnd::stopped)
        throw Stopped {};
    return result;
}

bool DeviceTracker::Impl::apply(const std::vector<AdbDevice> &list)
{
    const bool first = std::exchange(firstList, false);
    Changes changes = compare(list);
    // The lines name the model, which only the long listing gives: it is asked for once per
    // change that brings a device without one that gets a line now (an offline one waits).
    const bool modelWanted = std::any_of(
        changes.changed.begin(), changes.changed.end(), [&](size_t index) {
            const DeviceStatus &device = changes.next[index];
            return device.model.empty()
                && (device.state == "device"
                    || (device.state != "offline" && deviceAttentionLine(device) != std::nullopt));
        });
    if (modelWanted)
        lookUpModels(changes.next);
    devices = std::move(changes.next);

    for (const DeviceStatus &device : changes.gone) {
        offlineAdviceDue.erase(device.serial);
        unlisted.erase(device.serial);
        advised.erase(device.serial);
        retaken.erase(device.serial);
        yielded.erase(device.serial);
        // Its own port goes with it, and with that its log and what the server knew of it.
        if (start.closePort)
            start.closePort(device.serial);
        if (!first)
            write(deviceGoneLine(device));
    }
    for (const size_t index : changes.changed)
        greet(devices[index], first);
    report();
    return !changes.changed.empty() || !changes.gone.empty() || changes.modelsChanged;
}

// The next device list from adb's `list`, the known devices keeping what the tracker learnt of
// them while their state stays.
DeviceTracker::Impl::Changes DeviceTracker::Impl::compare(const std::vector<AdbDevice> &list) const
{
    Changes changes;
    for (const AdbDevice &seen : list) {
        if (std::any_of(changes.next.begin(), changes.next.end(),
                [&](const DeviceStatus &device) { return device.serial == seen.serial; }))
            continue;
        const auto known = std::find_if(devices.begin(), devices.end(),
            [&](const DeviceStatus &device) { return device.serial == seen.serial; });
        DeviceStatus device;
        if (known != devices.end())
            device = *known;
        device.serial = seen.serial;
        if (device.model.empty() && !seen.model.empty()) {
            device.model = shownAdbModel(seen.model);
            changes.modelsChanged = true;
        }
        if (known == devices.end() || known->state != seen.state) {
            device.state = seen.state;
            device.reversed = false;
            device.reverseFailed = false;
            device.portTaken = false;
            changes.changed.push_back(changes.next.size());
        }
        changes.next.push_back(std::move(device));
    }
    for (const DeviceStatus &device : devices) {
        if (std::none_of(changes.next.begin(), changes.next.end(),
                [&](const DeviceStatus &now) { return now.serial == device.serial; }))
            changes.gone.push_back(device);
    }
    return changes;
}

// What a device that came or changed state gets: the reversal when ready, else advice. The
// devices of the first list belong to the start: the device line shows them, the log does not
// (the start has said what keeps them from the preview), and the first check gives the ready
// ones their reversal where they lack it. Only a device that stays offline gets its advice.
void DeviceTracker::Impl::greet(DeviceStatus &device, bool first)
{
    if (device.state != "offline")
        offlineAdviceDue.erase(device.serial);
    unlisted.erase(device.serial);
    retaken.erase(device.serial);
    yielded.erase(device.serial);
    const auto among = [&](const std::vector<std::string> &serials) {
        return std::find(serials.begin(), serials.end(), device.serial) != serials.end();
    };
    if (device.state == "device") {
        advised.erase(device.serial);
        if (first) {
            device.reversed = among(start.reversedSerials);
            const auto port = start.reversedPorts.find(device.serial);
            if (port != start.reversedPorts.end())
                device.hostPort = port->second;
            device.reverseFailed = among(start.failedSerials);
        } else {
            reverse(device, /*restoring=*/false);
        }
    } else if (device.state == "offline") {
        offlineAdviceDue.try_emplace(device.serial, SteadyClock::now() + timing.offlineGrace);
    } else if (first) {
        advised[device.serial] = device.state;
    } else {
        advise(device);
    }
}

void DeviceTracker::Impl::lookUpModels(std::vector<DeviceStatus> &list) const
{
    const AdbRun listing = askAdb(adbLongDevicesArguments());
    if (!listing.succeeded())
        return;
    const auto models = parseAdbDeviceModels(listing.output);
    for (DeviceStatus &device : list) {
        const auto model = models.find(device.serial);
        if (device.model.empty() && model != models.end())
            device.model = model->second;
    }
}

void DeviceTracker::Impl::advise(const DeviceStatus &device)
{
    const std::optional<std::string> line = deviceAttentionLine(device);
    if (!line)
        return;
    const auto said = advised.find(device.serial);
    if (said != advised.end() && said->second == device.state)
        return;
    advised[device.serial] = device.state;
    write(*line);
}

void DeviceTracker::Impl::adviseStillOffline()
{
    const auto now = SteadyClock::now();
    bool modelWanted = false;
    std::vector<std::string> due;
    for (const auto &[serial, when] : offlineAdviceDue) {
        if (when > now)
            continue;
        due.push_back(serial);
        const auto device = std::find_if(devices.begin(), devices.end(),
            [&](const DeviceStatus &each) { return each.serial == serial; });
        modelWanted = modelWanted || (device != devices.end() && device->model.empty());
    }
    if (due.empty())
        return;
    if (modelWanted)
        lookUpModels(devices);
    for (const std::string &serial : due) {
        offlineAdviceDue.erase(serial);
        const auto device = std::find_if(devices.begin(), devices.end(),
            [&](const DeviceStatus &each) { return each.serial == serial; });
        if (device != devices.end() && device->state == "offline")
            advise(*device);
    }
    report();
}

// While a device is unsettled, `adb devices -l` is read on a short interval that doubles while
// nothing changes: the stream may never announce its next state.
void DeviceTracker::Impl::settleAfter(bool changed)
{
    const bool unsettled = std::any_of(devices.begin(), devices.end(),
        [](const DeviceStatus &device) { return isUnsettledAdbState(device.state); });
    if (!unsettled) {
        nextSettlePoll.reset();
        return;
    }
    if (changed || !nextSettlePoll) {
        settleInterval = timing.settlePollInterval;
        nextSettlePoll = SteadyClock::now() + settleInterval;
    }
}

void DeviceTracker::Impl::settlePoll()
{
    const AdbRun listing = askAdb(adbLongDevicesArguments());
    const bool changed = listing.succeeded() && apply(parseAdbDevices(listing.output));
    settleInterval
        = changed ? timing.settlePollInterval : std::min(settleInterval * 2, timing.checkInterval);
    nextSettlePoll = SteadyClock::now() + settleInterval;
    settleAfter(false);
}

void DeviceTracker::Impl::check()
{
    for (DeviceStatus &device : devices) {
        if (device.state != "device" || unlisted.contains(device.serial)
            || yielded.contains(device.serial))
            continue;
        const AdbRun listing = askAdb(adbReverseListArguments(device.serial));
        // A device that cannot answer is going away; the stream will say so.
        if (!listing.succeeded())
            continue;
        if (listsReversal(listing.output, portFor(device))) {
            device.reversed = true;
            device.reverseFailed = false;
            continue;
        }
        // Put back in one line with what took it.
        const std::optional<std::string> other = reversalTarget(listing.output);
        if (other && !takeBack(device, *other))
            continue;
        reverse(device, /*restoring=*/device.reversed, /*announce=*/!other);
        if (device.reversed && isBlankAdbText(listing.output)) {
            // A list that stays empty right after a reversal that worked cannot tell a lost
            // one: reversing at every check would say "reversed again" forever.
            const AdbRun again = askAdb(adbReverseListArguments(device.serial));
            if (again.succeeded() && isBlankAdbText(again.output))
                unlisted.insert(device.serial);
        }
    }
    report();
}

void DeviceTracker::Impl::reverse(DeviceStatus &device, bool restoring, bool announce)
{
    const int port = portFor(device);
    const AdbRun reversal = askAdb(adbReverseArguments(port, device.serial));
    if (reversal.succeeded()) {
        device.reversed = true;
        device.reverseFailed = false;
        device.hostPort = port;
        if (announce)
            write(restoring ? deviceReversalRestoredLine(device, port)
                            : deviceReversedLine(device, port));
        return;
    }
    device.reversed = false;
    // A device that left its ready state meanwhile (unplugged, gone offline, its permission
    // withdrawn) is not a failed reversal: adb's list will tell of it.
    if (reversal.exited() && adbDeviceLeftReadyState(reversal.errorOutput))
        return;
    // Said once; the checks go on trying without repeating it.
    if (std::exchange(device.reverseFailed, true))
        return;
    write(deviceReverseFailedLine(device, reversal.failureText()));
}

// Another program (another dev server's `adb reverse`) took the device's port 9090: said, and
// put back once; taken again within a minute, it is left to that program, and said once, until
// the device comes anew or the server restarts. Yields whether to put it back.
bool DeviceTracker::Impl::takeBack(DeviceStatus &device, const std::string &target)
{
    const std::string name = "📱 " + deviceName(device) + ": another program took its port "
        + std::to_string(reversedDevicePort) + " (now " + adbTcpPort(reversedDevicePort) + " → "
        + harmlessDeviceText(target, 100) + ")";
    const auto now = SteadyClock::now();
    const auto last = retaken.find(device.serial);
    if (last != retaken.end() && now - last->second < std::chrono::minutes(1)) {
        yielded.insert(device.serial);
        device.reversed = false;
        device.portTaken = true;
        write(name
            + "; it was taken again within a minute, so the tool leaves it to that program until "
              "the phone is plugged in again or the server restarts");
        return false;
    }
    retaken[device.serial] = now;
    write(name + "; the tool takes it back");
    return true;
}

// The device's own port here, opened at its first reversal; the host port where none can be.
int DeviceTracker::Impl::portFor(const DeviceStatus &device) const
{
    if (device.hostPort != 0)
        return device.hostPort;
    if (!start.openPort)
        return hostPort;
    try {
        return start.openPort(AdbDevice { device.serial, device.state, device.model });
    } catch (const Error &error) {
        printConsoleLine(std::string("cannot listen for ") + device.serial + ": " + error.what()
            + "; it shares port " + std::to_string(hostPort));
        return hostPort;
    }
}

void DeviceTracker::Impl::report()
{
    if (reported == devices)
        return;
    reported = devices;
    if (start.phones) {
        for (const DeviceStatus &device : devices) {
            if (device.hostPort != 0)
                start.phones->setModel(device.serial, device.model);
        }
    }
    if (devicesSink)
        devicesSink(devices);
}

void DeviceTracker::Impl::write(const std::string &line) const
{
    if (log)
        log(line);
}

} // namespace vyr
