/*
 * Checks one input folder and prints the resulting report in one of two shapes. The arguments are
 * settled first, so a usage error ends the command before a document is read. checkAllFiles then
 * gathers the whole report, and its findings are printed one by one through textLine or jsonLine.
 * Findings go to stdout and the totals to stderr, so a script can read the findings without
 * filtering out the summary.
 */
#include "vyrkeep_commands.h"

#include <cstdio>
#include <string>

#include "platform_guard.h"
#include "system_builder_check.h"
#include "system_builder_json.h"

namespace vyr::cli {

namespace {

const char checkUsage[]
    = R"(Usage: vyrkeep check INPUT [--strict] [--format text|json] [--output FOLDER]

Reads every document in INPUT as the build does and reports every error and warning a build
would give, without writing anything: one finding per line, "PATH:LINE:COLUMN: error: TEXT" or
"PATH: warning: TEXT" (just PATH when the finding has no position), sorted by path, then line
and column.

Options:
  --strict           fail on warnings too
  --format FORMAT    text (default) or json: a JSON array of objects with "path", "line",
                     "column" (0 without a position), "severity" and "message"
  --output FOLDER    also report, against the output folder FOLDER, the files of earlier
                     builds that a build into it would leave in its archives
  -h, --help         show this help
  -V, --version      show the version

Exit status: 0 no error, 1 an error (or with --strict a warning), 2 a usage error.
)";

const char *severityName(Finding::Severity severity)
{
    return severity == Finding::Severity::error ? "error" : "warning";
}

std::string textLine(const Finding &finding)
{
    std::string line = finding.file;
    if (finding.line > 0)
        line += ":" + std::to_string(finding.line) + ":" + std::to_string(finding.column);
    return line + ": " + severityName(finding.severity) + ": " + finding.text;
}

// Line and column are written even when they are 0, so each object has the same five keys.
std::string jsonLine(const Finding &finding)
{
    Json object = Json::object();
    object["path"] = finding.file;
    object["line"] = finding.line;
    object["column"] = finding.column;
    object["severity"] = severityName(finding.severity);
    object["message"] = finding.text;
    return writeCompactJson(object);
}

} // namespace

int runCheckCommand(const QStringList &arguments)
{
    const QString usage = QString::fromUtf8(checkUsage);
    QCommandLineParser parser;
    const QCommandLineOption strictOption(QStringLiteral("strict"));
    const QCommandLineOption formatOption(
        QStringLiteral("format"), QString(), QStringLiteral("FORMAT"));
    const QCommandLineOption outputOption(
        QStringLiteral("output"), QString(), QStringLiteral("FOLDER"));
    parser.addOption(strictOption);
    parser.addOption(formatOption);
    parser.addOption(outputOption);
    if (const std::optional<int> status = parseArguments(parser, arguments, usage))
        return *status;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return usageError(positional.isEmpty() ? QStringLiteral("missing INPUT")
                                               : QStringLiteral("too many arguments"),
            usage);
    const QString format
        = parser.isSet(formatOption) ? parser.value(formatOption) : QStringLiteral("text");
    // The parser accepts any value for --format, so it is checked here. The comparison is
    // case-sensitive: "JSON" is a usage error.
    if (format != u"text" && format != u"json")
        return usageError(QStringLiteral("--format must be text or json, not ") + format, usage);
    std::optional<std::string> output;
    if (parser.isSet(outputOption))
        output = parser.value(outputOption).toStdString();

    try {
        const CheckReport report = checkAllFiles(positional[0].toStdString(), output);
        if (format == u"json") {
            // The comma goes before each object except the first, which leaves none after the
            // last. An empty report closes on the same line, as "[]".
            std::fputs("[", stdout);
            for (size_t i = 0; i < report.findings.size(); ++i)
                std::printf("%s\n  %s", i == 0 ? "" : ",", jsonLine(report.findings[i]).c_str());
            std::fputs(report.findings.empty() ? "]\n" : "\n]\n", stdout);
        } else {
            for (const Finding &finding : report.findings)
                std::printf("%s\n", textLine(finding).c_str());
        }
        // Stdout may be buffered when it is redirected; without this flush the totals could appear
        // ahead of the findings where both streams share one destination.
        std::fflush(stdout);
        const int errors = report.errors();
        const int warnings = report.warnings();
        std::fprintf(stderr, "checked %d system%s, %d resource%s: %d error%s, %d warning%s\n",
            report.systems, report.systems == 1 ? "" : "s", report.resources,
            report.resources == 1 ? "" : "s", errors, errors == 1 ? "" : "s", warnings,
            warnings == 1 ? "" : "s");
        const bool strict = parser.isSet(strictOption);
        // The whole "||" expression is the condition: no errors and 2 warnings give 1 with
        // --strict, 0 without.
        return errors > 0 || (strict && warnings > 0) ? 1 : 0;
    } catch (...) {
        // A check that could not finish shares status 1 with one that found errors; only this
        // message tells them apart.
        std::fprintf(
            stderr, "vyrkeep: check failed: %s\n", failureText(std::current_exception()).c_str());
        return 1;
    }
}

} // namespace vyr::cli
