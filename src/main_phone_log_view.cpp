/*
 * Keeps the lines that the phones send and shows those that pass the level, phone and text
 * filters. append stores each line in _lines and writes it at the end of the view when shows
 * accepts it; a change of filter runs showAgain, which writes the view anew from _lines. Both
 * write through appendShown, which colours the line and makes links of its output paths. A click
 * on such a link arrives in eventFilter and leaves as outputPathActivated.
 */
#include "main_phone_log_view.h"

#include <cstring>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include "main_output_source.h"

namespace vyr {

namespace {

// logcat's levels, lowest first; the filter shows its choice and everything above.
constexpr char levels[] = "VDIWEF";

// A level's place in `levels`, which is also its index in the level box: 'W' gives 3. A letter
// that is not there ranks as Info, 2. strchr also finds the terminating zero, so that is ruled out
// apart; it would otherwise rank 6, above Fatal.
int levelRank(char level)
{
    const char *found = std::strchr(levels, level);
    return found && level != '\0' ? int(found - levels) : 2;
}

// The one text of a line for both the view and the text filter, so that a search also finds the
// phone's name, the level and the tag as they are shown.
QString shownText(const PhoneLogLine &line)
{
    QString text;
    if (line.severalPhones)
        text += QString::fromStdString(line.phone) + QStringLiteral(" │ ");
    text += QChar::fromLatin1(line.level) + u'/' + QString::fromStdString(line.tag)
        + QStringLiteral(": ") + QString::fromStdString(line.text);
    return text;
}

} // namespace

PhoneLogView::PhoneLogView(QColor failureColour, QColor warningColour, QWidget *parent)
    : QWidget(parent), _failureColour(failureColour), _warningColour(warningColour)
{
    setObjectName(QStringLiteral("phoneLog"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 0);
    auto *filters = new QHBoxLayout;
    _level = new QComboBox(this);
    _level->setObjectName(QStringLiteral("phoneLogLevel"));
    // The order must stay that of `levels`: shows compares a line's rank with this box's index.
    for (const char *name : { "Verbose", "Debug", "Info", "Warning", "Error", "Fatal" })
        _level->addItem(QString::fromLatin1(name));
    _level->setCurrentIndex(levelRank('I'));
    _phone = new QComboBox(this);
    _phone->setObjectName(QStringLiteral("phoneLogPhone"));
    _phone->addItem(QStringLiteral("All phones"));
    _text = new QLineEdit(this);
    _text->setObjectName(QStringLiteral("phoneLogFilter"));
    _text->setPlaceholderText(QStringLiteral("Filter"));
    _text->setClearButtonEnabled(true);
    filters->addWidget(_level);
    filters->addWidget(_phone);
    filters->addWidget(_text, 1);
    column->addLayout(filters);
    _droppedLabel = new QLabel(this);
    _droppedLabel->setObjectName(QStringLiteral("phoneLogDropped"));
    _droppedLabel->hide();
    column->addWidget(_droppedLabel);
    _view = new QPlainTextEdit(this);
    _view->setObjectName(QStringLiteral("phoneLogView"));
    _view->setReadOnly(true);
    _view->setUndoRedoEnabled(false);
    _view->setFrameShape(QFrame::NoFrame);
    _view->setMaximumBlockCount(int(lineLimit));
    _view->setStyleSheet(QStringLiteral(
        "#phoneLogView { background-color: rgba(0, 0, 0, 222); border: none; padding: 8px; }"));
    QFont font = _view->font();
    font.setFamily(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    _view->setFont(font);
    column->addWidget(_view, 1);
    _view->viewport()->installEventFilter(this);

    // Connected only after the boxes have their first items and choice: filling them changes the
    // index, and showAgain would then run while _view is still null.
    connect(_level, &QComboBox::currentIndexChanged, this, [this] { showAgain(); });
    connect(_phone, &QComboBox::currentIndexChanged, this, [this] { showAgain(); });
    connect(_text, &QLineEdit::textChanged, this, [this] { showAgain(); });
}

void PhoneLogView::append(const std::vector<PhoneLogLine> &lines)
{
    // Must be read before the new lines raise the maximum; afterwards a view that stood at its end
    // would look scrolled up.
    QScrollBar *bar = _view->verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    const QSignalBlocker quiet(_view);
    // One edit for the whole batch: the view lays out once, however many lines came.
    QTextCursor cursor(_view->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    for (const PhoneLogLine &line : lines) {
        // A new phone leaves the box's choice as it is, since "All phones" is already there, so no
        // showAgain starts in the middle of the batch.
        updatePhones(line);
        // Kept even when the filters hide it, so that a later change of filter can show it.
        _lines.push_back(line);
        if (shows(line))
            appendShown(cursor, line);
    }
    cursor.endEditBlock();
    while (_lines.size() > lineLimit) {
        _lines.pop_front();
        ++_dropped;
    }
    updateDropped();
    // It follows the end only while the end is in view: scrolling up keeps the place.
    if (atEnd)
        bar->setValue(bar->maximum());
}

bool PhoneLogView::shows(const PhoneLogLine &line) const
{
    if (levelRank(line.level) < _level->currentIndex())
        return false;
    if (_phone->currentIndex() > 0 && QString::fromStdString(line.phone) != _phone->currentText())
        return false;
    const QString filter = _text->text();
    return filter.isEmpty() || shownText(line).contains(filter, Qt::CaseInsensitive);
}

void PhoneLogView::appendShown(QTextCursor &cursor, const PhoneLogLine &line)
{
    QTextCharFormat format;
    if (line.level == 'E' || line.level == 'F')
        format.setForeground(_failureColour);
    else if (line.level == 'W')
        format.setForeground(_warningColour);
    else
        format.setForeground(palette().color(QPalette::Text));
    if (!_view->document()->isEmpty())
        cursor.insertBlock();
    // Inserted as plain text: markup from the phone stays text. Output paths become links.
    const std::string text = shownText(line).toStdString();
    // The offsets count bytes, so the cutting is done on the UTF-8 string, not on the QString. In
    // "I/app: star/system.vyr ok" the path starts at 7 and is 15 long: the 7 bytes before it are
    // written, then the link, and `at` becomes 22, from where " ok" is written last.
    size_t at = 0;
    for (const OutputPathInText &found : findOutputPaths(text)) {
        cursor.insertText(QString::fromStdString(text.substr(at, found.start - at)), format);
        QTextCharFormat link = format;
        link.setAnchor(true);
        link.setAnchorHref(QString::fromStdString(found.path));
        link.setFontUnderline(true);
        cursor.insertText(QString::fromStdString(found.path), link);
        at = found.start + found.length;
    }
    cursor.insertText(QString::fromStdString(text.substr(at)), format);
}

// Watches the viewport because the mouse events go there and anchorAt takes its coordinates. A
// left release on a link ends here; other events go on as usual.
bool PhoneLogView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _view->viewport() && event->type() == QEvent::MouseButtonRelease) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        const QString href = _view->anchorAt(mouse->position().toPoint());
        if (mouse->button() == Qt::LeftButton && !href.isEmpty()) {
            emit outputPathActivated(href);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Writes the kept lines anew under the present filters, and goes to the end wherever the view
// stood before, unlike append.
void PhoneLogView::showAgain()
{
    _view->clear();
    QTextCursor cursor(_view->document());
    cursor.beginEditBlock();
    for (const PhoneLogLine &line : _lines) {
        if (shows(line))
            appendShown(cursor, line);
    }
    cursor.endEditBlock();
    _view->verticalScrollBar()->setValue(_view->verticalScrollBar()->maximum());
}

void PhoneLogView::updatePhones(const PhoneLogLine &line)
{
    const QString name = QString::fromStdString(line.phone);
    if (!name.isEmpty() && _phone->findText(name) < 0)
        _phone->addItem(name);
}

void PhoneLogView::updateDropped()
{
    if (_dropped == 0)
        return;
    // The 50,000 in this text is lineLimit written out; the two must change together.
    _droppedLabel->setText(QString::number(_dropped)
        + (_dropped == 1 ? QStringLiteral(" older line went") : QStringLiteral(" older lines went"))
        + QStringLiteral(" (at most 50,000 are kept)"));
    _droppedLabel->show();
}

} // namespace vyr
