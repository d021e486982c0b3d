/*
 * Finds file positions in log text with one shared regular expression and sorts lines by their
 * leading sign; parseFileLocation reuses the same search, so both accept the same form.
 */
#include "main_log_text.h"

#include <QRegularExpression>

using namespace Qt::Literals::StringLiterals;

namespace vyr {

namespace {

const QRegularExpression &locationPattern()
{
    // The path is as short as it can be, so that the first ":LINE:COLUMN" after it ends it.
    static const QRegularExpression pattern(
        uR"((?:^|(?<=[\s"'(\[]))(/[^:\n]*?):(\d{1,9}):(\d{1,9})(?![\d]))"_s);
    return pattern;
}

} // namespace

QString FileLocation::text() const
{
    return path + u':' + QString::number(line) + u':' + QString::number(column);
}

QList<LocationInText> findFileLocations(QStringView text)
{
    QList<LocationInText> found;
    QRegularExpressionMatchIterator matches = locationPattern().globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        // At most nine digits match, so toInt cannot overflow: 999999999 is below 2147483647.
        found.append({ match.capturedStart(), match.capturedLength(),
            { match.captured(1), match.captured(2).toInt(), match.captured(3).toInt() } });
    }
    return found;
}

std::optional<FileLocation> parseFileLocation(const QString &text)
{
    const QList<LocationInText> found = findFileLocations(text);
    // The one match has to cover the whole text: "/a:1:2 x" matches 6 of its 8 characters and is
    // turned down.
    if (found.size() != 1 || found.first().start != 0 || found.first().length != text.size())
        return std::nullopt;
    return found.first().location;
}

LogLineKind logLineKind(QStringView line)
{
    if (line.startsWith(u"❌"))
        return LogLineKind::failure;
    if (line.startsWith(u"⚠"))
        return LogLineKind::warning;
    return LogLineKind::plain;
}

} // namespace vyr
