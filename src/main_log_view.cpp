#include "main_log_view.h"

#include <QHelpEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QToolTip>

namespace vyr {

LogView::LogView(QWidget *parent) : QPlainTextEdit(parent)
{
    QScrollBar *bar = verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this,
        [this, bar](int value) { _followsEnd = value >= bar->maximum(); });
    // New lines change the range; the end stays in view only when it was.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (_followsEnd)
            bar->setValue(maximum);
    });
}

void LogView::resizeEvent(QResizeEvent *event)
{
    const bool followed = _followsEnd;
    QPlainTextEdit::resizeEvent(event);
    // The new wrapping keeps the top line where it was, whatever the end did.
    _followsEnd = followed;
    if (followed)
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void LogView::stampNewLines(QTime time)
{
    while (_times.size() < document()->blockCount())
        _times.append(time);
}

void LogView::clearLines()
{
    clear();
    _times.clear();
}

QTime LogView::lineTime(int block) const
{
    return block >= 0 && block < _times.size() ? _times[block] : QTime();
}

bool LogView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip && !document()->isEmpty()) {
        const auto *help = static_cast<QHelpEvent *>(event);
        // A link's own tooltip says what a click does; elsewhere the line tells its time.
        if (anchorAt(help->pos()).isEmpty()) {
            const QTextBlock block = cursorForPosition(help->pos()).block();
            const QTime time = lineTime(block.blockNumber());
            if (time.isValid()
                && blockBoundingGeometry(block).translated(contentOffset()).contains(help->pos()))
                QToolTip::showText(
                    help->globalPos(), time.toString(QStringLiteral("HH:mm:ss")), viewport());
            else
                QToolTip::hideText();
            return true;
        }
    }
    return QPlainTextEdit::viewportEvent(event);
}

} // namespace vyr
