#pragma once

#include <QString>
#include <QTemporaryDir>

#include "test_device_fakes.h"

namespace vyr::test {

// A fake VS Code: a "code" first on PATH, named by VISUAL, that records the arguments it was
// started with, one a line. PATH and VISUAL come back when it goes.
class FakeEditor
{
public:
    FakeEditor();

    // The file the arguments go to; it exists once the editor has been started.
    QString recordPath() const { return _opened; }
    // What the editor was last started with, or a null string when it was not.
    QString arguments() const;

private:
    QTemporaryDir _bin;
    QString _opened;
    EnvironmentOverride _environment;
};

} // namespace vyr::test
