#pragma once

#include <optional>
#include <string>

#include <QString>
#include <QStringList>

#include "main_log_text.h"

// How a place in a file named by the log is opened in the author's editor, as the common
// launchers choose: the editor setting, else $VISUAL, else $EDITOR, each a command line that may
// carry options ("code --wait"). Common editors get the line and column in their own form
// (`code -g PATH:LINE:COLUMN`); an editor that needs a terminal runs in one. Without an editor
// the desktop's default application opens the file, which is the window's part: this core only
// makes command lines.
namespace vyr {

struct EditorCommand
{
    QString program;
    QStringList arguments;
};

// The editor's command line: `setting` when given, else $VISUAL, else $EDITOR; empty for none.
QString chosenEditor(const std::optional<std::string> &setting);

// The terminal in which an editor that needs one runs (Debian's x-terminal-emulator, which takes
// the command after "-e"); empty where there is none.
QString terminalForEditors();

// How `editor` opens `location`; nothing when `editor` is empty, or names a terminal editor and
// there is no `terminal`: the desktop's default application opens the file instead.
std::optional<EditorCommand> editorCommand(
    const QString &editor, const FileLocation &location, const QString &terminal);

// The log's line when `editor` is chosen but cannot run here, so that `location` opens in the
// desktop's default application instead: why, and what is done. Nothing when the editor runs,
// or when none is chosen (the default application is then the choice, not a way out).
std::optional<QString> editorFallbackLine(
    const QString &editor, const FileLocation &location, const QString &terminal);

// Whether `path` is a file inside `folder`, links resolved on both sides; false when either is
// missing.
bool isFileInsideFolder(const QString &path, const QString &folder);

} // namespace vyr
