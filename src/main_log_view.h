#pragma once

#include <QList>
#include <QPlainTextEdit>
#include <QTime>

// The log's text view. It keeps the end in view while the end was in view, through new lines
// and resizes alike: a resize that wraps the lines anew moves the scroll bar before its range,
// which must not read as the author scrolling away. Each line's time shows when the pointer
// rests on it, so that it never joins the text that is selected and copied.
namespace vyr {

class LogView : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit LogView(QWidget *parent = nullptr);

    // Marks the lines appended since the last call (one block each) with `time`.
    void stampNewLines(QTime time);
    void clearLines();
    // The time of the line that is block `block`; null when it has none.
    QTime lineTime(int block) const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    bool _followsEnd = true;
    QList<QTime> _times;
};

} // namespace vyr
