/*
 * Writes a shell script named "code" into a temporary folder and reads back the arguments its last
 * run recorded there.
 */
#include "test_fake_editor.h"

#include <QFile>

#include "test_support.h"

namespace vyr::test {

FakeEditor::FakeEditor() : _opened(_bin.filePath(QStringLiteral("opened.txt")))
{
    const QString code = _bin.filePath(QStringLiteral("code"));
    // The redirection truncates the file, so each run replaces the arguments of the one before.
    writeTextFile(
        code.toStdString(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + _opened.toStdString() + "'\n");
    QFile::setPermissions(code, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    _environment.set("PATH", _bin.path().toStdString() + ":" + qgetenv("PATH").toStdString());
    _environment.set("VISUAL", "code");
}

QString FakeEditor::arguments() const
{
    QFile file(_opened);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

} // namespace vyr::test
