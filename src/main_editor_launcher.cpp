/*
 * Turns an editor's command line and a place in a file into a program with its arguments; starting
 * it is left to the caller. The command line is split into words, and the program's file name is
 * looked up in a fixed table that says how the place is written and whether a terminal is needed.
 * The command and the fallback line both rest on this one parse, so they agree on which editors
 * need a terminal.
 */
#include "main_editor_launcher.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

using namespace Qt::Literals::StringLiterals;

namespace vyr {

namespace {

// No table row uses pathOnly: it is the form of an editor the table does not know.
enum class Form {
    // code -g PATH:LINE:COLUMN
    vsCode,
    // PATH:LINE:COLUMN
    suffixed,
    // +LINE:COLUMN PATH
    plusLineColonColumn,
    // +LINE,COLUMN PATH
    plusLineCommaColumn,
    // "+call cursor(LINE, COLUMN)" PATH
    vimCursor,
    // +LINE PATH
    plusLine,
    // PATH alone
    pathOnly,
};

struct KnownEditor
{
    const char16_t *name;
    Form form;
    bool needsTerminal;
};

// Names match whole and case-sensitively, so "/usr/bin/vim" finds "vim", while "vim.basic" finds
// nothing and is run with the path alone and no terminal.
constexpr KnownEditor knownEditors[] = {
    { u"code", Form::vsCode, false },
    { u"code-insiders", Form::vsCode, false },
    { u"code-oss", Form::vsCode, false },
    { u"codium", Form::vsCode, false },
    { u"cursor", Form::vsCode, false },
    { u"subl", Form::suffixed, false },
    { u"sublime_text", Form::suffixed, false },
    { u"zed", Form::suffixed, false },
    { u"gedit", Form::plusLineColonColumn, false },
    { u"emacs", Form::plusLineColonColumn, false },
    { u"emacsclient", Form::plusLineColonColumn, false },
    { u"gvim", Form::vimCursor, false },
    { u"vim", Form::vimCursor, true },
    { u"nvim", Form::vimCursor, true },
    { u"vi", Form::plusLine, true },
    { u"nano", Form::plusLineCommaColumn, true },
    { u"micro", Form::plusLineColonColumn, true },
    { u"kak", Form::plusLineColonColumn, true },
    { u"hx", Form::suffixed, true },
    { u"helix", Form::suffixed, true },
    { u"joe", Form::plusLine, true },
    { u"ne", Form::plusLine, true },
    { u"mcedit", Form::plusLine, true },
};

// An editor's command line as the launcher reads it.
struct ParsedEditor
{
    QString program;
    QStringList words; // its own options
    Form form = Form::pathOnly;
    bool needsTerminal = false;
};

std::optional<ParsedEditor> parseEditor(const QString &editor)
{
    // Double quotes keep a program path with spaces in one word. No shell is involved, so
    // variables and "~" stay as written.
    QStringList words = QProcess::splitCommand(editor);
    if (words.isEmpty())
        return std::nullopt;
    ParsedEditor parsed;
    // Needs the check above, as takeFirst must not be called on an empty list; it leaves only the
    // options in `words`.
    parsed.program = words.takeFirst();
    parsed.words = std::move(words);
    const QString name = QFileInfo(parsed.program).fileName();
    for (const KnownEditor &known : knownEditors) {
        if (name == QStringView(known.name)) {
            parsed.form = known.form;
            parsed.needsTerminal = known.needsTerminal;
            break;
        }
    }
    // emacs told to stay out of the window system needs a terminal like any terminal editor.
    if (name == u"emacs"
        && (parsed.words.contains(u"-nw"_s) || parsed.words.contains(u"--no-window-system"_s)))
        parsed.needsTerminal = true;
    return parsed;
}

QStringList placeArguments(Form form, const FileLocation &location)
{
    const QString line = QString::number(location.line);
    const QString column = QString::number(location.column);
    switch (form) {
    case Form::vsCode:
        return { u"-g"_s, location.text() };
    case Form::suffixed:
        return { location.text() };
    case Form::plusLineColonColumn:
        return { u'+' + line + u':' + column, location.path };
    case Form::plusLineCommaColumn:
        return { u'+' + line + u',' + column, location.path };
    case Form::vimCursor:
        return { u"+call cursor("_s + line + u", "_s + column + u')', location.path };
    case Form::plusLine:
        return { u'+' + line, location.path };
    case Form::pathOnly:
        break;
    }
    return { location.path };
}

} // namespace

QString chosenEditor(const std::optional<std::string> &setting)
{
    // A setting of white space alone counts as not given, so the environment is still asked.
    if (setting && !QString::fromStdString(*setting).trimmed().isEmpty())
        return QString::fromStdString(*setting).trimmed();
    for (const char *variable : { "VISUAL", "EDITOR" }) {
        const QString value = qEnvironmentVariable(variable).trimmed();
        if (!value.isEmpty())
            return value;
    }
    return {};
}

QString terminalForEditors()
{
    return QStandardPaths::findExecutable(u"x-terminal-emulator"_s);
}

std::optional<EditorCommand> editorCommand(
    const QString &editor, const FileLocation &location, const QString &terminal)
{
    const std::optional<ParsedEditor> parsed = parseEditor(editor);
    if (!parsed)
        return std::nullopt;
    // The editor's own options come before the place: "code --wait" becomes `code --wait -g
    // PATH:LINE:COLUMN`.
    const QStringList arguments = parsed->words + placeArguments(parsed->form, location);
    if (!parsed->needsTerminal)
        return EditorCommand { parsed->program, arguments };
    if (terminal.isEmpty())
        return std::nullopt;
    return EditorCommand { terminal, QStringList { u"-e"_s, parsed->program } + arguments };
}

std::optional<QString> editorFallbackLine(
    const QString &editor, const FileLocation &location, const QString &terminal)
{
    const std::optional<ParsedEditor> parsed = parseEditor(editor);
    // Mirrors the cases in which editorCommand returns nothing, less the empty editor; a change to
    // one must be made in the other.
    if (!parsed || !parsed->needsTerminal || !terminal.isEmpty())
        return std::nullopt;
    return u"⚠️ The editor "_s + parsed->program
        + u" runs in a terminal, and there is no x-terminal-emulator to run it in: opening "_s
        + location.path
        + u" with the desktop's default application instead, without its line and column; "
          "install a terminal, or set an editor with a window (\"editor\" in the settings, "
          "or $VISUAL)"_s;
}

bool isFileInsideFolder(const QString &path, const QString &folder)
{
    const QFileInfo file(path);
    const QString filePath = file.canonicalFilePath();
    const QString folderPath = QFileInfo(folder).canonicalFilePath();
    // A missing path has an empty canonical form. Without this check a missing folder would become
    // "/" below, the prefix of every absolute Unix path.
    if (filePath.isEmpty() || folderPath.isEmpty() || !file.isFile())
        return false;
    // The closing slash keeps "/a/input/x.md" from counting as inside "/a/in". The root already
    // ends with one, and a second would match nothing.
    return filePath.startsWith(folderPath.endsWith(u'/') ? folderPath : folderPath + u'/');
}

} // namespace vyr
