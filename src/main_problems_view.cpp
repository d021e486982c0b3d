/*
 * Lists a build's findings as flat rows. showProblems replaces the rows and, for a finding with a
 * line, stores its place as hidden data in the severity cell; the handler set in the constructor
 * reads that data when a row is activated and emits placeActivated. _shown holds the list on view,
 * by which a repeated call is told from a new one.
 */
#include "main_problems_view.h"

#include <QHeaderView>
#include <QList>

#include "main_log_text.h"

using namespace Qt::Literals::StringLiterals;

namespace vyr {

namespace {

// The order must match the header labels. textColumn stays last because the last section stretches
// and showProblems stops fitting widths just before it.
enum Column { severityColumn, fileColumn, lineColumn, columnColumn, textColumn };

// Where a row's place is kept for its activation.
constexpr int placeRole = Qt::UserRole;

} // namespace

ProblemsView::ProblemsView(QColor failureColour, QColor warningColour, QWidget *parent)
    : QTreeWidget(parent), _failureColour(failureColour), _warningColour(warningColour)
{
    setObjectName(u"problemsView"_s);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setFrameShape(QFrame::NoFrame);
    setHeaderLabels({ u"Severity"_s, u"File"_s, u"Line"_s, u"Column"_s, u"Problem"_s });
    header()->setStretchLastSection(true);
    header()->setSectionsMovable(false);
    connect(this, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem *item) {
        // A row without a line was given no data, which reads as an empty string here.
        const QString place = item->data(severityColumn, placeRole).toString();
        if (!place.isEmpty())
            emit placeActivated(place);
    });
}

void ProblemsView::showProblems(const Problems &problems)
{
    // Compares the pointers, not the findings, which is enough for a list that is shared
    // unchanged. A null list after a real one empties the view.
    if (problems == _shown)
        return;
    _shown = problems;
    QList<QTreeWidgetItem *> rows;
    if (problems) {
        rows.reserve(qsizetype(problems->size()));
        for (const Finding &finding : *problems) {
            const bool error = finding.severity == Finding::Severity::error;
            const QString file = QString::fromStdString(finding.file);
            auto *row = new QTreeWidgetItem;
            row->setText(severityColumn, error ? u"Error"_s : u"Warning"_s);
            row->setForeground(severityColumn, error ? _failureColour : _warningColour);
            row->setText(fileColumn,
                finding.path.empty() ? u"(input folder)"_s : QString::fromStdString(finding.path));
            row->setToolTip(fileColumn, file);
            const QString text = QString::fromStdString(finding.text);
            row->setText(textColumn, text);
            row->setToolTip(textColumn, text);
            if (finding.line > 0) {
                row->setText(lineColumn, QString::number(finding.line));
                row->setText(columnColumn, QString::number(finding.column));
                row->setData(severityColumn, placeRole,
                    FileLocation { file, finding.line, finding.column }.text());
                row->setToolTip(severityColumn, u"Double-click to open in your editor"_s);
            }
            rows.append(row);
        }
    }
    // clear deletes the old rows and the tree takes ownership of the new ones; with updates off,
    // the empty table between the two is not painted.
    setUpdatesEnabled(false);
    clear();
    addTopLevelItems(rows);
    for (int column = severityColumn; column < textColumn; ++column)
        resizeColumnToContents(column);
    setUpdatesEnabled(true);
}

} // namespace vyr
