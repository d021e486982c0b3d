#pragma once

#include <optional>

#include <QList>
#include <QString>
#include <QStringView>

// How the log's lines read to the author beyond their text: where a line names a place in a
// file (PATH:LINE:COLUMN, as the build's errors give it, which the window makes a link), and
// whether it tells of a failure or a warning, which the window marks.
namespace vyr {

struct FileLocation
{
    QString path;
    int line = 0;
    int column = 0;

    // "PATH:LINE:COLUMN".
    QString text() const;
};

// One location found in a line of text, and where it stands there.
struct LocationInText
{
    qsizetype start = 0;
    qsizetype length = 0;
    FileLocation location;
};

// Every absolute PATH:LINE:COLUMN in `text`, left to right. A path may hold spaces; it starts at
// the beginning of the text or after white space, a quote or an opening bracket, and holds no
// colon.
QList<LocationInText> findFileLocations(QStringView text);

// `text` read back as one whole location; nothing when it is not one.
std::optional<FileLocation> parseFileLocation(const QString &text);

enum class LogLineKind {
    plain,
    failure,
    warning,
};

// A "❌" line is a failure, a "⚠️" line a warning.
LogLineKind logLineKind(QStringView line);

} // namespace vyr
