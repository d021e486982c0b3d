/*
 * Turns a request's conditional and Range headers plus a file's validators into one answer: a
 * status, a slice of the file and a Content-Range value. decideContent runs the tests in a fixed
 * order, and the first that settles the matter returns. Below it, small readers consume header
 * text from the front of a string_view: listNames for entity tags, readRanges for byte ranges,
 * parseHttpDate for dates. Dates become Unix seconds through calendar arithmetic in UTC, and
 * formatHttpDate goes the other way. No state is kept between calls; callers supply the file's
 * validators, including the time of the answer.
 */
#include "local_server_conditional.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace vyr::http {

namespace {

// Sunday comes first because formatHttpDate indexes this table with 0 for Sunday. Its entries are
// string literals, so data() is null-terminated and can go to snprintf's %s.
constexpr std::array<std::string_view, 7> dayNames { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri",
    "Sat" };
constexpr std::array<std::string_view, 7> longDayNames { "Sunday", "Monday", "Tuesday", "Wednesday",
    "Thursday", "Friday", "Saturday" };
// The position plus one is the month number, both when readMonth parses and when formatHttpDate
// prints.
constexpr std::array<std::string_view, 12> monthNames { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
constexpr std::int64_t secondsPerDay = 86400;

bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    // Years are counted from March, which puts the leap day at the end: January and February
    // belong to the year before.
    year -= month <= 2;
    // Division truncates toward zero, so a negative year is shifted by 399 first to round down;
    // yearOfEra then stays within 0 to 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // From March on, month lengths repeat in runs of five that add up to 153 days, which this
    // integer formula reproduces. 1 January is shifted month 10: (1530 + 2) / 5 + 1 - 1 = 306 days
    // after 1 March.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 moves the origin to 1970. For 1970-01-01:
    // era 4 and dayOfEra 135080 give 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// The inverse of daysFromCivil, with the same years from March and eras of 400. Day 0 becomes
// 719468, that is era 4 and dayOfEra 135080, then year 369 of the era and day 306 of it, which
// comes out as 1970-01-01.
void civilFromDays(std::int64_t days, std::int64_t &year, unsigned &month, unsigned &day)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes the leap days back out so that dividing by 365 gives the year. The last term matters
    // on the era's final day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would
    // give 400.
    const unsigned yearOfEra
        = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    // January and February were counted in the year before, so they get their year back here.
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

// The month must be 1 to 12, since it indexes the table unchecked; readMonth yields nothing else.
unsigned daysInMonth(std::int64_t year, unsigned month)
{
    constexpr unsigned days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Reads exactly `count` digits.
bool readDigits(std::string_view &text, size_t count, int &value)
{
    // Checked before any indexing. On failure the text is left unshortened, but `value` may
    // already be overwritten, so callers use it only after success.
    if (text.size() < count)
        return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    text.remove_prefix(count);
    return true;
}

// Case-sensitive. A mismatch leaves the text untouched, which lets callers try one alternative
// after another on the same view.
bool readLiteral(std::string_view &text, std::string_view literal)
{
    if (!text.starts_with(literal))
        return false;
    text.remove_prefix(literal.size());
    return true;
}

bool readMonth(std::string_view &text, unsigned &month)
{
    for (unsigned i = 0; i < monthNames.size(); ++i) {
        if (readLiteral(text, monthNames[i])) {
            month = i + 1;
            return true;
        }
    }
    return false;
}

// Only consumes the name and does not report which one matched, so the weekday is not compared
// with the date that follows.
bool readDayName(std::string_view &text, const std::array<std::string_view, 7> &names)
{
    for (const std::string_view name : names) {
        if (readLiteral(text, name))
            return true;
    }
    return false;
}

// "HH:MM:SS".
bool readTime(std::string_view &text, int &hour, int &minute, int &second)
{
    // Second 60 is let through for leap seconds; toUnixSeconds folds it into 59.
    return readDigits(text, 2, hour) && readLiteral(text, ":") && readDigits(text, 2, minute)
        && readLiteral(text, ":") && readDigits(text, 2, second) && hour < 24 && minute < 60
        && second <= 60;
}

std::optional<std::int64_t> toUnixSeconds(
    std::int64_t year, unsigned month, int day, int hour, int minute, int second)
{
    // Rejects days the month lacks, such as 31 Apr or 29 Feb 1995, which the day arithmetic would
    // otherwise carry into the next month.
    if (day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month))
        return std::nullopt;
    // A leap second is read as the last second of its minute.
    second = std::min(second, 59);
    // 6 Nov 1994 08:49:37 is day 9075: 9075 * 86400 + 28800 + 2940 + 37 = 784111777.
    return daysFromCivil(year, month, static_cast<unsigned>(day)) * secondsPerDay + hour * 3600
        + minute * 60 + second;
}

// An entity tag at the start of `text` ("W/" optional, then a quoted string of etagc), taken
// off `text`; nothing when there is none.
std::optional<std::string_view> readEntityTag(std::string_view &text, bool &weak)
{
    // Works on a copy, so that a failed read leaves the caller's `text` where it was.
    std::string_view rest = text;
    weak = readLiteral(rest, "W/");
    if (rest.empty() || rest.front() != '"')
        return std::nullopt;
    size_t end = 1;
    while (end < rest.size() && rest[end] != '"') {
        // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and
        // would fail the test below.
        const auto c = static_cast<unsigned char>(rest[end]);
        // etagc: %x21 / %x23-7E / obs-text
        if (c < 0x21 || c == 0x7F)
            return std::nullopt;
        ++end;
    }
    if (end == rest.size())
        return std::nullopt;
    // The tag keeps both quotes but not the W/ prefix, so it compares directly with
    // FileValidators::etag; weakness is told only through `weak`.
    const std::string_view tag = rest.substr(0, end + 1);
    text = rest.substr(end + 1);
    return tag;
}

// Strong refuses a tag the request marks W/; weak ignores the mark. The file's own tag is always
// built without it.
enum class Comparison { strong, weak };

// Whether a list of entity tags (or "*") names `etag`. A malformed list names nothing.
bool listNames(std::string_view list, std::string_view etag, Comparison comparison)
{
    list = trimmed(list);
    if (list == "*")
        return true;
    while (!list.empty()) {
        // Skips separators and tolerates empty elements, as in `, ,"a"`.
        if (list.front() == ',' || isSpace(list.front())) {
            list.remove_prefix(1);
            continue;
        }
        bool weak = false;
        const std::optional<std::string_view> tag = readEntityTag(list, weak);
        if (!tag)
            return false;
        // The first match ends the reading, so whatever follows it in the list is not examined.
        if (*tag == etag && (comparison == Comparison::weak || !weak))
            return true;
    }
    return false;
}

// A decimal number; a value too big for 63 bits is held at the largest one.
bool readNumber(std::string_view &text, std::int64_t &value)
{
    size_t digits = 0;
    value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        const int digit = text[digits] - '0';
        constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
        // Tests before multiplying, because signed overflow is undefined. Once held at the largest
        // value, it stays there for all further digits.
        value = value > (largest - digit) / 10 ? largest : value * 10 + digit;
        ++digits;
    }
    text.remove_prefix(digits);
    return digits > 0;
}

// Counts and bounds may be partly filled when parsing gives up, so `valid` has to be checked
// before the rest is used.
struct RangeSet
{
    bool valid = false;
    size_t count = 0;
    size_t satisfiable = 0;
    // The first satisfiable range, resolved against the size.
    std::int64_t first = 0;
    // Inclusive, like the range in the header: a single byte has first == last.
    std::int64_t last = 0;
};

// "bytes=" and a comma-separated list of "A-B", "A-" and "-N" (RFC 9110 section 14.1.2).
RangeSet readRanges(std::string_view header, std::int64_t size)
{
    RangeSet set;
    std::string_view text = trimmed(header);
    // The unit's name is case-insensitive.
    constexpr std::string_view unit = "bytes";
    // The length test comes first because std::equal reads as many characters from the text as the
    // unit has.
    if (text.size() <= unit.size()
        || !std::equal(unit.begin(), unit.end(), text.begin(),
            [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); }))
        return set;
    text.remove_prefix(unit.size());
    if (!readLiteral(text, "="))
        return set;
    // Set at the start and after each comma, so two specs without a comma between them, as in "0-1
    // 2-3", make the header invalid.
    bool expectSpec = true;
    while (!text.empty()) {
        if (isSpace(text.front())) {
            text.remove_prefix(1);
            continue;
        }
        if (text.front() == ',') {
            expectSpec = true;
            text.remove_prefix(1);
            continue;
        }
        if (!expectSpec)
            return set;
        expectSpec = false;
        std::int64_t first = 0;
        std::int64_t last = 0;
        bool satisfiable;
        if (readLiteral(text, "-")) {
            std::int64_t suffix = 0;
            if (!readNumber(text, suffix))
                return set;
            // "-0" asks for no bytes and an empty file has none to give: the spec is well formed
            // and counted, but cannot be satisfied.
            satisfiable = suffix > 0 && size > 0;
            // With size 1000, "-200" gives 800 to 999; "-5000" asks for more than there is and
            // starts at 0.
            first = suffix >= size ? 0 : size - suffix;
            last = size - 1;
        } else {
            if (!readNumber(text, first) || !readLiteral(text, "-"))
                return set;
            // Stands for an open end until it is cut to the file below: "500-" of 1000 bytes
            // becomes 500 to 999.
            last = std::numeric_limits<std::int64_t>::max();
            if (!text.empty() && text.front() >= '0' && text.front() <= '9') {
                readNumber(text, last);
                // A reversed range such as "5-2" invalidates the whole header, not just this spec,
                // and decideContent then sends the whole file.
                if (last < first)
                    return set;
            }
            satisfiable = first < size;
            last = std::min(last, size - 1);
        }
        ++set.count;
        // The counter rises only for satisfiable ranges, and only the first of them stores its
        // bounds.
        if (satisfiable && set.satisfiable++ == 0) {
            set.first = first;
            set.last = last;
        }
    }
    set.valid = set.count > 0;
    return set;
}

// A rebuild within the second of the file's time would keep its date: a date validates only a
// file last modified before the second of the answer.
bool dateIsStable(const FileValidators &file)
{
    return file.modifiedSeconds < file.answeredAtSeconds;
}

// If-Range holds an entity tag, which must be the file's own under the strong comparison, or
// a date, which must be its modification time exactly.
bool ifRangeHolds(std::string_view ifRange, const FileValidators &file)
{
    ifRange = trimmed(ifRange);
    if (ifRange.starts_with('"') || ifRange.starts_with("W/")) {
        bool weak = false;
        std::string_view rest = ifRange;
        const std::optional<std::string_view> tag = readEntityTag(rest, weak);
        // Nothing may follow the tag: If-Range takes a single one, not a list.
        return tag && !weak && trimmed(rest).empty() && *tag == file.etag;
    }
    const std::optional<std::int64_t> date = parseHttpDate(ifRange);
    // Equality, not "no later than": any other date, even a newer one, leads to the whole file.
    return date && *date == file.modifiedSeconds && dateIsStable(file);
}

ContentDecision whole(const FileValidators &file)
{
    return ContentDecision { 200, 0, file.size, {} };
}

ContentDecision without(int status)
{
    return ContentDecision { status, 0, 0, {} };
}

} // namespace

FileValidators validatorsOf(const FileIdentity &identity)
{
    // Four 64-bit values take at most 16 hex digits each; with three dashes, two quotes and the
    // terminator that is 70 characters.
    char etag[96];
    std::snprintf(etag, sizeof etag, "\"%llx-%llx-%llx-%llx\"",
        static_cast<unsigned long long>(identity.device),
        static_cast<unsigned long long>(identity.inode),
        static_cast<unsigned long long>(identity.size),
        static_cast<unsigned long long>(identity.modifiedNs));
    // Division truncates toward zero, so times before 1970 with a fraction are moved down a
    // second: -1.5 s becomes -2, while exactly -1 s stays -1.
    std::int64_t seconds = identity.modifiedNs / 1'000'000'000;
    if (identity.modifiedNs < 0 && identity.modifiedNs % 1'000'000'000 != 0)
        --seconds;
    // The time of the answer is unknown here. INT64_MAX makes any date count as stable until the
    // caller sets the real time.
    return FileValidators { etag, seconds, identity.size, INT64_MAX };
}

ContentDecision decideContent(const ConditionalHeaders &request, const FileValidators &file)
{
    // Preconditions first: a client that updates only a known version is told it changed.
    if (request.ifMatch) {
        // An If-Match that holds also silences If-Unmodified-Since, because of the else below.
        if (!listNames(*request.ifMatch, file.etag, Comparison::strong))
            return without(412);
    } else if (request.ifUnmodifiedSince) {
        const std::optional<std::int64_t> date = parseHttpDate(trimmed(*request.ifUnmodifiedSince));
        // A date that does not parse is treated as if the header were absent; the same goes for
        // If-Modified-Since.
        if (date && file.modifiedSeconds > *date)
            return without(412);
    }
    // Then revalidation: If-Modified-Since counts only without If-None-Match.
    if (request.ifNoneMatch) {
        // Weak comparison is enough here, as a 304 sends no bytes that would be joined to a stored
        // copy.
        if (listNames(*request.ifNoneMatch, file.etag, Comparison::weak))
            return without(304);
    } else if (request.ifModifiedSince) {
        const std::optional<std::int64_t> date = parseHttpDate(trimmed(*request.ifModifiedSince));
        if (date && file.modifiedSeconds <= *date && dateIsStable(file))
            return without(304);
    }
    // Last the range: one that no longer fits this version of the file (If-Range) gets the
    // whole file, so that a resumed download never joins two builds.
    if (!request.range || (request.ifRange && !ifRangeHolds(*request.ifRange, file)))
        return whole(file);
    const RangeSet ranges = readRanges(*request.range, file.size);
    // A malformed Range or another unit is ignored rather than refused.
    if (!ranges.valid)
        return whole(file);
    // Comes before the test for several ranges, so a list in which no range fits gets 416, not the
    // whole file.
    if (ranges.satisfiable == 0) {
        ContentDecision decision = without(416);
        decision.contentRange = "bytes */" + std::to_string(file.size);
        return decision;
    }
    // Several ranges would need a multipart body: the whole file serves them all.
    if (ranges.count > 1)
        return whole(file);
    ContentDecision decision;
    decision.status = 206;
    decision.offset = ranges.first;
    // Both ends are inclusive, hence the + 1: "bytes=0-499" of 1000 bytes gives offset 0, length
    // 500 and "bytes 0-499/1000".
    decision.length = ranges.last - ranges.first + 1;
    decision.contentRange = "bytes " + std::to_string(ranges.first) + "-"
        + std::to_string(ranges.last) + "/" + std::to_string(file.size);
    return decision;
}

std::string formatHttpDate(std::int64_t unixSeconds)
{
    std::int64_t days = unixSeconds / secondsPerDay;
    std::int64_t secondOfDay = unixSeconds % secondsPerDay;
    // The remainder is negative before 1970. For -1 it becomes 86399 on day -1, printed as Wed, 31
    // Dec 1969 23:59:59 GMT.
    if (secondOfDay < 0) {
        secondOfDay += secondsPerDay;
        --days;
    }
    std::int64_t year;
    unsigned month;
    unsigned day;
    civilFromDays(days, year, month, day);
    // Day 0 must give 4, Thursday. The other 7 in 11 keeps the sum positive, as days % 7 can go
    // down to -6: day -1 gives 10 % 7 = 3, Wednesday.
    const auto weekday = static_cast<size_t>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT",
        dayNames[weekday].data(), day, monthNames[month - 1].data(), static_cast<long long>(year),
        static_cast<long long>(secondOfDay / 3600), static_cast<long long>(secondOfDay / 60 % 60),
        static_cast<long long>(secondOfDay % 60));
    return text;
}

// Each form is tried on the full text and must match to its end, so callers trim surrounding
// spaces first. Fields filled by a failed attempt do no harm, since a form succeeds only after
// reading all of them anew.
std::optional<std::int64_t> parseHttpDate(std::string_view text)
{
    int day = 0;
    unsigned month = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    std::string_view rest = text;
    // "Sunday, ..." passes the short name "Sun" but then fails on ", ", which sends it on to the
    // RFC 850 form.
    if (readDayName(rest, dayNames) && readLiteral(rest, ", ") && readDigits(rest, 2, day)
        && readLiteral(rest, " ") && readMonth(rest, month) && readLiteral(rest, " ")
        && readDigits(rest, 4, year) && readLiteral(rest, " ")
        && readTime(rest, hour, minute, second) && rest == " GMT")
        return toUnixSeconds(year, month, day, hour, minute, second);
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year more than 50 years ahead of
    // 2000 belongs to the century before.
    rest = text;
    if (readDayName(rest, longDayNames) && readLiteral(rest, ", ") && readDigits(rest, 2, day)
        && readLiteral(rest, "-") && readMonth(rest, month) && readLiteral(rest, "-")
        && readDigits(rest, 2, year) && readLiteral(rest, " ")
        && readTime(rest, hour, minute, second) && rest == " GMT")
        return toUnixSeconds(year + (year >= 50 ? 1900 : 2000), month, day, hour, minute, second);
    // asctime: "Sun Nov  6 08:49:37 1994"
    rest = text;
    if (readDayName(rest, dayNames) && readLiteral(rest, " ") && readMonth(rest, month)
        && readLiteral(rest, " ")) {
        // A one-digit day is padded with a second space, as in "Nov  6"; without the padding two
        // digits are required.
        if (readLiteral(rest, " ")) {
            if (!readDigits(rest, 1, day))
                return std::nullopt;
        } else if (!readDigits(rest, 2, day)) {
            return std::nullopt;
        }
        if (readLiteral(rest, " ") && readTime(rest, hour, minute, second) && readLiteral(rest, " ")
            && readDigits(rest, 4, year) && rest.empty())
            return toUnixSeconds(year, month, day, hour, minute, second);
    }
    return std::nullopt;
}

} // namespace vyr::http
