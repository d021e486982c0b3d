#pragma once

#include <deque>

#include <QColor>
#include <QWidget>

#include "local_server_phone_log.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTextCursor;

// The Phone log tab: the lines of each phone's app as the server reads them, with a level
// filter (Info and above unless chosen), a phone filter and a text filter. Levels are coloured
// as the main log's lines are (E and F red, W amber); each line starts with its phone's name
// when several phones are attached; the view follows the end while it is in view. At most
// 50 000 lines are kept: the oldest go, and one line above the view says how many went. Every
// text is shown as text, never as markup (what a phone sends is outside input). An output path
// in a line (or the URL of one) is a link to the document the build made it from.
namespace vyr {

class PhoneLogView : public QWidget
{
    Q_OBJECT

public:
    static constexpr size_t lineLimit = 50000;

    PhoneLogView(QColor failureColour, QColor warningColour, QWidget *parent = nullptr);

    // Appends a batch of lines, in order.
    void append(const std::vector<PhoneLogLine> &lines);
    // The lines kept (filtered or not) and how many older ones went.
    size_t keptLines() const { return _lines.size(); }
    size_t droppedLines() const { return _dropped; }

signals:
    // An output path in a line was clicked: "SYSTEM/resources/NAME.vyr", relative to the output
    // folder.
    void outputPathActivated(const QString &path);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool shows(const PhoneLogLine &line) const;
    void appendShown(QTextCursor &cursor, const PhoneLogLine &line);
    void showAgain();
    void updatePhones(const PhoneLogLine &line);
    void updateDropped();

    const QColor _failureColour;
    const QColor _warningColour;
    QComboBox *_level = nullptr;
    QComboBox *_phone = nullptr;
    QLineEdit *_text = nullptr;
    QLabel *_droppedLabel = nullptr;
    QPlainTextEdit *_view = nullptr;
    std::deque<PhoneLogLine> _lines;
    size_t _dropped = 0;
};

} // namespace vyr
