#pragma once

#include <QColor>
#include <QTreeWidget>

#include "main_problems.h"

// The Problems tab: one row for each error and warning of the last development build, with its
// severity, its file relative to the input folder, its line and column, and its text, in the
// order the build sorted them (by path, then line). A row with a place opens its file there,
// as a link in the log does.
namespace vyr {

class ProblemsView : public QTreeWidget
{
    Q_OBJECT

public:
    ProblemsView(QColor failureColour, QColor warningColour, QWidget *parent = nullptr);

    // Lists `problems` in place of the rows before; the same list again changes nothing.
    void showProblems(const Problems &problems);
    // Whether a build's problems are listed yet.
    bool hasProblems() const { return _shown != nullptr; }
    int problemCount() const { return _shown ? int(_shown->size()) : 0; }

signals:
    // A row with a place was activated (double-click or Enter): "PATH:LINE:COLUMN".
    void placeActivated(const QString &location);

private:
    const QColor _failureColour;
    const QColor _warningColour;
    Problems _shown;
};

} // namespace vyr
