/*
 * Builds the one-line status texts for a finished build, an emptied output and a build under way.
 * A success gives its time, counts and duration; a failure gives just the file that can be found
 * in the error text, first as a location with line and column, then as a bare JSON path. Counts
 * are written in the default locale.
 */
#include "main_build_status.h"

#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>

#include "main_log_text.h"

using namespace Qt::Literals::StringLiterals;

namespace vyr {

namespace {

QString counted(int count, const QString &one, const QString &many)
{
    return QLocale().toString(count) + u' ' + (count == 1 ? one : many);
}

QString durationText(std::chrono::milliseconds duration)
{
    // 999 ms stays "999 ms", while 1540 ms becomes "1.5 s", with the locale's decimal separator.
    if (duration < std::chrono::seconds(1))
        return QString::number(duration.count()) + u" ms"_s;
    return QLocale().toString(double(duration.count()) / 1000.0, 'f', 1) + u" s"_s;
}

// `path` relative to `folder` when it lies inside it, else by its name alone.
QString shownPath(const QString &path, const QString &folder)
{
    if (!folder.isEmpty()) {
        // The closing slash keeps a sibling out: with folder "/a/in", "/a/input/x.json" does not
        // match and is shown as "x.json".
        const QString prefix = folder.endsWith(u'/') ? folder : folder + u'/';
        if (path.startsWith(prefix) && path.size() > prefix.size())
            return path.mid(prefix.size());
    }
    return QFileInfo(path).fileName();
}

// The file an error is about, with its place when the error gives one.
QString failedFile(const QString &error, const QString &inputFolder)
{
    // The first location wins, even when the error lists several.
    const QList<LocationInText> locations = findFileLocations(error);
    if (!locations.isEmpty()) {
        const FileLocation &location = locations.first().location;
        return shownPath(location.path, inputFolder) + u':' + QString::number(location.line) + u':'
            + QString::number(location.column);
    }
    // Takes an absolute path at the start or after white space, up to the first ".json" that ends
    // a word; spaces may occur inside, colons may not. "cannot read /in/a b.json: bad" yields
    // "/in/a b.json".
    static const QRegularExpression document(uR"((?:^|\s)(/[^:\n]*?\.json)(?=$|[:\s]))"_s);
    const QRegularExpressionMatch match = document.match(error);
    if (match.hasMatch())
        return shownPath(match.captured(1), inputFolder);
    return {};
}

} // namespace

QString buildStatusText(const BuildOutcome &outcome)
{
    if (!outcome.succeeded) {
        // Empty when the error names no file, and the text then stops at the bare failure.
        const QString file = failedFile(outcome.error, outcome.inputFolder);
        return file.isEmpty() ? u"❌ Build failed"_s : u"❌ Build failed: "_s + file;
    }
    return u"✅ Built "_s + outcome.finishedAt.toString(u"HH:mm:ss"_s) + u" · "_s
        + counted(outcome.systems, u"system"_s, u"systems"_s) + u" · "_s
        + counted(outcome.resources, u"resource"_s, u"resources"_s) + u" · "_s
        + durationText(outcome.duration);
}

QString clearedStatusText()
{
    return u"🧹 Output empty: press \"Build Now\", or save a change, to build again"_s;
}

QString buildProgressText(bool release, const BuildProgress &progress)
{
    const QLocale locale;
    // The noun agrees with the total, not with the number done: "Building: 1 of 3 systems · 20 of
    // 45 documents".
    return (release ? u"Release: "_s : u"Building: "_s) + locale.toString(progress.systemsDone)
        + u" of "_s + counted(progress.systemsTotal, u"system"_s, u"systems"_s) + u" · "_s
        + locale.toString(progress.resourcesDone) + u" of "_s
        + counted(progress.resourcesTotal, u"document"_s, u"documents"_s);
}

} // namespace vyr
