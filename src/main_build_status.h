#pragma once

#include <chrono>

#include <QString>
#include <QTime>

#include "main_problems.h"
#include "system_builder_options.h"

// What the window says about builds in a few words: the outcome of the last development build,
// kept in view beside the input folder, and the progress of a long build or release.
namespace vyr {

struct BuildOutcome
{
    bool succeeded = false;
    // Local time of day at the build's end.
    QTime finishedAt;
    // The system folders and resource documents the build found.
    int systems = 0;
    int resources = 0;
    std::chrono::milliseconds duration { 0 };
    // A failure's text.
    QString error;
    // The folder that was built: the failing file is named relative to it.
    QString inputFolder;
    // Its errors and warnings as they stand after this build.
    Problems problems;
};

// "✅ Built 12:03:04 · 3 systems · 8 resources · 14 ms", or
// "❌ Build failed: tidebound/resources/longsword.json:16:10" naming the file relative to the
// input folder (by its name alone when it lies elsewhere), with its place when the error gives
// one: a name alone is ambiguous across many systems.
QString buildStatusText(const BuildOutcome &outcome);

// What the status line says once Clear Output has emptied the dev output folder, until the next
// build.
QString clearedStatusText();

// "Building: 2 of 3 systems · 4,000 of 10,000 documents" ("Release: …" for a release).
QString buildProgressText(bool release, const BuildProgress &progress);

} // namespace vyr
