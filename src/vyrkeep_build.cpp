#include "vyrkeep_commands.h"

#include <chrono>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "platform_folder_lock.h"
#include "platform_guard.h"
#include "system_builder.h"
#include "system_builder_own_files.h"
#include "system_builder_warnings.h"

namespace vyr::cli {

namespace {

const char buildUsage[] = R"(Usage: vyrkeep build INPUT OUTPUT [--release]

Builds the output tree of the game systems in INPUT into OUTPUT once: the systems catalogue,
and per system its packed document, resource catalogue, packed resources and resource archive.
OUTPUT is locked while the build runs: when another vyrkeep or the window builds there, nothing
is written and the command ends with status 1, naming who holds it.

Options:
  --release        take each system's "version" from its system document (default: "dev")
  -h, --help       show this help
  -V, --version    show the version
)";

// Rewrites one status line on a terminal, at most a few times a second and only once the build
// has run for a moment, so that quick builds print nothing but their summary.
class ProgressLine
{
public:
    // When stderr is a file or a pipe, update() does nothing, so logs get no control sequences.
    ProgressLine() : _enabled(::isatty(STDERR_FILENO) == 1) { }

    void update(const BuildProgress &progress)
    {
        if (!_enabled)
            return;
        const auto now = std::chrono::steady_clock::now();
        // Nothing shows in the first 500 ms after construction, and after that at least 100 ms lie
        // between two lines, which is at most ten a second. Calls that come too early are dropped,
        // not queued.
        if (now - _start < std::chrono::milliseconds(500)
            || now - _lastShown < std::chrono::milliseconds(100))
            return;
        _lastShown = now;
        // The carriage return and erase sequence redraw the line in place. No newline is written,
        // so the cursor stays on the line until clear() wipes it.
        _shown = true;
        // Done of all that the build has found so far: the documents' total grows as each
        // system's folder is listed.
        std::fprintf(stderr,
            "\r\033[Kbuilding: %d of %d systems, %d of %d resources, %llu bytes written",
            progress.systemsDone, progress.systemsTotal, progress.resourcesDone,
            progress.resourcesTotal, static_cast<unsigned long long>(progress.bytesWritten));
        std::fflush(stderr);
    }

    void clear()
    {
        // Writes only if a progress line is on the screen, so it can be called before every
        // message, also when progress is disabled or nothing was shown yet.
        if (_shown)
            std::fputs("\r\033[K", stderr);
        _shown = false;
    }

private:
    bool _enabled;
    bool _shown = false;
    // Set at construction, so the object should be created just before the build for the 500 ms to
    // measure the build itself.
    std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point _lastShown;
};

// "2 fallbacks, 1 archive with stale files": what the warnings printed above were about.
std::string warningKinds(const WarningCounts &counts)
{
    std::string text;
    const auto add = [&](int count, const char *one, const char *many) {
        if (count == 0)
            return;
        text
            += (text.empty() ? "" : ", ") + std::to_string(count) + " " + (count == 1 ? one : many);
    };
    add(counts.sharedFileNames, "shared file name", "shared file names");
    add(counts.foreignFiles, "archive with foreign files", "archives with foreign files");
    add(counts.fallbacks, "fallback", "fallbacks");
    add(counts.lookAlikes, "skipped look-alike", "skipped look-alikes");
    add(counts.duplicateKeys, "duplicate key", "duplicate keys");
    add(counts.byteOrderMarks, "byte-order mark", "byte-order marks");
    add(counts.unsafeFileNames, "file name a URL must escape", "file names a URL must escape");
    return text;
}

} // namespace

int runBuildCommand(const QStringList &arguments)
{
    const QString usage = QString::fromUtf8(buildUsage);
    QCommandLineParser parser;
    const QCommandLineOption releaseOption(QStringLiteral("release"));
    parser.addOption(releaseOption);
    if (const std::optional<int> status = parseArguments(parser, arguments, usage))
        return *status;
    const bool release = parser.isSet(releaseOption);
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 2)
        return usageError(positional.size() < 2 ? QStringLiteral("missing INPUT or OUTPUT")
                                                : QStringLiteral("too many arguments"),
            usage);

    const std::string input = positional[0].toStdString();
    const std::string output = positional[1].toStdString();
    ProgressLine progressLine;
    BuildOptions options;
    options.isDev = !release;
    options.onProgress = [&](const BuildProgress &progress) { progressLine.update(progress); };
    options.onWarning = [&](const std::string &line) {
        progressLine.clear();
        std::fprintf(stderr, "%s\n", line.c_str());
    };
    const auto start = std::chrono::steady_clock::now();
    bool madeOutput = false;
    try {
        // OUTPUT is locked before anything there is read or written; an overlap with the input
        // is refused before OUTPUT is made.
        requireSeparateFolders(input, output);
        if (isMissing(output)) {
            makeFolder(output);
            madeOutput = true;
        }
        const FolderLock lock = lockFolder(output, "The output folder " + output);
        // The author's own files in OUTPUT stay where they are; one line names them.
        if (const std::vector<std::string> foreign = foreignOutputFiles(output); !foreign.empty())
            std::fprintf(stderr, "%s\n", foreignOutputLine(output, foreign).c_str());
        const BuildSummary summary = generateAllFiles(input, output, options);
        progressLine.clear();
        const double seconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        char figures[160];
        std::snprintf(figures, sizeof figures, "%d system%s, %d resource%s, %llu bytes written",
            summary.systems, summary.systems == 1 ? "" : "s", summary.resources,
            summary.resources == 1 ? "" : "s",
            static_cast<unsigned long long>(summary.bytesWritten));
        char timing[64];
        std::snprintf(
            timing, sizeof timing, " in %.2f s (%s)", seconds, release ? "release" : "dev");
        // Builds without warnings keep the summary scripts already read.
        std::string warnings;
        if (summary.warnings > 0)
            warnings = ", " + std::to_string(summary.warnings) + " warning"
                + (summary.warnings == 1 ? "" : "s") + " (" + warningKinds(summary.warningCounts)
                + ")";
        const std::string line
            = std::string("built ") + figures + warnings + " to " + output + timing;
        printConsoleLine(line);
        return 0;
    } catch (const FolderInUse &inUse) {
        std::fprintf(stderr, "❌ %s\n", inUse.what());
        return 1;
    } catch (...) {
        // Not only the build's own errors: running out of memory ends the build, not the process.
        progressLine.clear();
        // A failed build into a folder that it made leaves no empty folder behind.
        if (madeOutput)
            removeEmptyFolder(output);
        std::fprintf(
            stderr, "vyrkeep: build failed: %s\n", failureText(std::current_exception()).c_str());
        return 1;
    }
}

} // namespace vyr::cli
