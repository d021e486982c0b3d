/*
 * Keeps a table of the attached phones, and turns the text that adb commands print into values for
 * it. The text readers lead from connection rows to uids, from a uid's listing to packages, and
 * from a package dump to its version, which is then compared with what each system asks for. They
 * hold no state and skip rows they cannot use. The table is shared between threads: each setter
 * changes it under the mutex, releases that, and only then tells the sink, while readers get
 * copies.
 */
#include "local_server_phones.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

namespace vyr {

namespace {

// The uid of adb's shell, which adbd runs as; 0 where adbd runs as root.
constexpr int shellUid = 2000;
constexpr int rootUid = 0;
// The kernel prints ports in hexadecimal, so this one appears there as 2382.
constexpr int reversedPort = 9090;
// "01": TCP_ESTABLISHED in the `st` column.
constexpr std::string_view established = "01";

// Empty lines inside the text are passed on too, but a newline at the very end adds none:
// "a\n\nb\n" gives "a", "" and "b". The views point into `text`.
template<class Each> void forEachLine(std::string_view text, Each each)
{
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        each(line);
        start = end + 1;
    }
}

// A run of blanks counts as one separator, so padded columns keep their word numbers. The words
// point into `line`.
std::vector<std::string_view> wordsOf(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t start = 0;
    while ((start = line.find_first_not_of(" \t", start)) != std::string_view::npos) {
        const size_t end = std::min(line.find_first_of(" \t", start), line.size());
        words.push_back(line.substr(start, end - start));
        start = end;
    }
    return words;
}

// The whole text has to be the number: "12a" gives none in base 10, as do an empty text and a
// value past int's range.
std::optional<int> numberOf(std::string_view text, int base = 10)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Names from the author's content, shown in one line.
std::string harmlessText(const std::string &text)
{
    std::string shown;
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative there, and
    // so below 0x20. They pass unchanged.
    for (const char c : text)
        shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
    return shown;
}

} // namespace

std::string phoneAppText(const PhoneApp &app)
{
    std::string text;
    for (const std::string &package : app.packages)
        text += (text.empty() ? "" : ", ") + package;
    if (!app.versionName.empty())
        text += " " + app.versionName;
    return text;
}

std::string phoneShortName(const PhoneState &phone, const std::vector<PhoneState> &phones)
{
    if (phone.model.empty())
        return phone.serial;
    // Phones are told apart by serial, so the list may contain `phone` itself without its model
    // counting as shared.
    const bool shared = std::any_of(phones.begin(), phones.end(), [&](const PhoneState &other) {
        return other.serial != phone.serial && other.model == phone.model;
    });
    return shared ? phone.model + " (" + phone.serial + ")" : phone.model;
}

std::vector<int> appUidsFromProcNet(std::string_view text)
{
    std::vector<int> uids;
    forEachLine(text, [&](std::string_view line) {
        // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode …"
        const std::vector<std::string_view> words = wordsOf(line);
        // The heading row drops out because "sl" has no colon, where a data row starts like "0:".
        // The uid is the eighth word, so shorter rows have to go before words[7] is read.
        if (words.size() < 8 || !words[0].ends_with(":") || words[3] != established)
            return;
        // The remote address is the one to look at: the app connects to the port, so its own
        // socket has 9090 on the far side.
        const size_t colon = words[2].rfind(':');
        if (colon == std::string_view::npos)
            return;
        // "0100007F:2382" gives 0x2382, which is 9090.
        const std::optional<int> port = numberOf(words[2].substr(colon + 1), 16);
        const std::optional<int> uid = numberOf(words[7]);
        if (!port || *port != reversedPort || !uid || *uid == shellUid || *uid == rootUid)
            return;
        // An app often holds several connections; a linear search drops the repeats and keeps the
        // order in which uids were first seen.
        if (std::find(uids.begin(), uids.end(), *uid) == uids.end())
            uids.push_back(*uid);
    });
    return uids;
}

std::vector<std::string> packagesFromPmList(std::string_view text)
{
    std::vector<std::string> packages;
    forEachLine(text, [&](std::string_view line) {
        const std::vector<std::string_view> words = wordsOf(line);
        // "package:" is 8 characters, so a first word of just that size has no name in it. A
        // "uid:N" behind the name is a word of its own and is ignored.
        if (words.empty() || !words[0].starts_with("package:") || words[0].size() == 8)
            return;
        packages.emplace_back(words[0].substr(8));
    });
    return packages;
}

// Fills in the two version fields alone: `uid` stays -1 and `packages` empty, for the caller to
// set.
PhoneApp versionFromDumpsys(std::string_view text)
{
    PhoneApp app;
    forEachLine(text, [&](std::string_view line) {
        for (const std::string_view word : wordsOf(line)) {
            // 12 is the length of "versionName=", and of "versionCode=" below. An empty value is
            // passed over, so a later one can still be taken. The value ends at the first blank.
            if (app.versionName.empty() && word.starts_with("versionName=") && word.size() > 12)
                app.versionName = word.substr(12);
            if (app.versionCode.empty() && word.starts_with("versionCode=") && word.size() > 12)
                app.versionCode = word.substr(12);
        }
    });
    return app;
}

std::optional<int> compareDottedVersions(std::string_view a, std::string_view b)
{
    // Gives none for an empty part too, so "", "1..2" and "1.5." are not versions, nor is a part
    // too large for long.
    const auto parts = [](std::string_view text) -> std::optional<std::vector<long>> {
        std::vector<long> numbers;
        size_t start = 0;
        for (;;) {
            const size_t dot = std::min(text.find('.', start), text.size());
            const std::string_view part = text.substr(start, dot - start);
            long value = 0;
            const auto [end, error]
                = std::from_chars(part.data(), part.data() + part.size(), value);
            if (part.empty() || error != std::errc() || end != part.data() + part.size())
                return std::nullopt;
            numbers.push_back(value);
            if (dot == text.size())
                return numbers;
            start = dot + 1;
        }
    };
    std::optional<std::vector<long>> left = parts(a);
    std::optional<std::vector<long>> right = parts(b);
    if (!left || !right)
        return std::nullopt;
    const size_t length = std::max(left->size(), right->size());
    // Filled up with zeros so that both can be compared place by place: "1.5" becomes 1, 5, 0
    // beside "1.5.0".
    left->resize(length, 0);
    right->resize(length, 0);
    for (size_t i = 0; i < length; ++i) {
        // Compared as numbers, so 1.10 is newer than 1.9, which a comparison of text would turn
        // round. The first difference decides.
        if ((*left)[i] != (*right)[i])
            return (*left)[i] < (*right)[i] ? -1 : 1;
    }
    return 0;
}

std::vector<std::string> appVersionWarnings(
    const std::string &phone, const PhoneApp &app, std::string_view systemsJson)
{
    std::vector<std::string> warnings;
    // With false as the last argument a syntax error does not throw; it gives a discarded value,
    // which is no array and so ends in no warnings.
    const nlohmann::json systems = nlohmann::json::parse(systemsJson, nullptr, false);
    if (!systems.is_array() || app.versionName.empty())
        return warnings;
    for (const nlohmann::json &system : systems) {
        // contains() has to come first: on a const object, operator[] must not be used with a key
        // that is absent.
        if (!system.is_object() || !system.contains("min_app_version")
            || !system["min_app_version"].is_string())
            continue;
        const std::string wanted = system["min_app_version"].get<std::string>();
        // An app at 1.4.2 against a wanted 1.5.0 differs in the second part, 4 against 5, which
        // gives -1 and a warning. A version that cannot be compared gives none.
        const std::optional<int> order = compareDottedVersions(app.versionName, wanted);
        if (!order || *order >= 0)
            continue;
        const std::string name = system.contains("path") && system["path"].is_string()
            ? system["path"].get<std::string>()
            : std::string("a system");
        warnings.push_back("⚠️ " + phone + " runs " + phoneAppText(app) + ", but "
            + harmlessText(name) + " asks for app version " + harmlessText(wanted)
            + " or later (min_app_version)");
    }
    return warnings;
}

void Phones::setChangedSink(std::function<void()> sink)
{
    std::lock_guard lock(_mutex);
    _changedSink = std::move(sink);
}

void Phones::add(const std::string &serial, const std::string &model, int hostPort)
{
    {
        std::lock_guard lock(_mutex);
        // Creates the entry or finds the one there is; a phone added again keeps its app and its
        // fetched build.
        PhoneState &phone = _phones[serial];
        phone.serial = serial;
        phone.model = model;
        phone.hostPort = hostPort;
    }
    // Called outside the block, as in the other setters: changed() takes the same mutex, which is
    // not recursive, so calling it under the lock would deadlock.
    changed();
}

void Phones::remove(const std::string &serial)
{
    {
        std::lock_guard lock(_mutex);
        if (_phones.erase(serial) == 0)
            return;
    }
    changed();
}

void Phones::setModel(const std::string &serial, const std::string &model)
{
    {
        std::lock_guard lock(_mutex);
        const auto phone = _phones.find(serial);
        // An unknown serial is ignored, so that an answer arriving late does not bring back a
        // phone that was removed. An equal value does not wake the sink.
        if (phone == _phones.end() || phone->second.model == model)
            return;
        phone->second.model = model;
    }
    changed();
}

// Unlike setModel and setFetched, this tells the sink even when the app is the same as before.
void Phones::setApp(const std::string &serial, const PhoneApp &app)
{
    {
        std::lock_guard lock(_mutex);
        const auto phone = _phones.find(serial);
        if (phone == _phones.end())
            return;
        phone->second.app = app;
    }
    changed();
}

void Phones::setFetched(const std::string &serial, int build)
{
    {
        std::lock_guard lock(_mutex);
        const auto phone = _phones.find(serial);
        if (phone == _phones.end() || phone->second.fetchedBuild == build)
            return;
        phone->second.fetchedBuild = build;
    }
    changed();
}

void Phones::setAdbMissing(bool missing)
{
    {
        std::lock_guard lock(_mutex);
        // Stores the new value and compares the old one in a single step, so only a real change is
        // announced.
        if (std::exchange(_adbMissing, missing) == missing)
            return;
    }
    changed();
}

bool Phones::adbMissing() const
{
    std::lock_guard lock(_mutex);
    return _adbMissing;
}

std::optional<PhoneState> Phones::find(const std::string &serial) const
{
    std::lock_guard lock(_mutex);
    const auto phone = _phones.find(serial);
    if (phone == _phones.end())
        return std::nullopt;
    return phone->second;
}

std::vector<PhoneState> Phones::all() const
{
    std::lock_guard lock(_mutex);
    std::vector<PhoneState> list;
    // The map is sorted by serial, so the order does not depend on when phones were attached.
    for (const auto &[serial, phone] : _phones)
        list.push_back(phone);
    return list;
}

void Phones::changed()
{
    std::function<void()> sink;
    {
        std::lock_guard lock(_mutex);
        // Copied under the lock and called without it, so that a slow sink does not block the
        // table. A sink that was just replaced may therefore still be called once more, and what
        // it uses has to live that long.
        sink = _changedSink;
    }
    if (sink)
        sink();
}

} // namespace vyr
