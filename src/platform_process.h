#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Child processes: a direct runner that collects what a program writes, a shell runner that
// splits a command line like the POSIX shell (without expansion) and echoes it, and the command
// that runs a shell command with administrator rights on this platform.
namespace vyr {

struct ProcessResult
{
    int exitCode = 0;
    std::string standardOutput;
    std::string standardError;
};

// Starts `program` (looked up on PATH when it holds no "/") with `arguments`, the process
// environment and no shell, and waits for it. With `passThrough`, what the child writes is also
// copied to this process's stdout and stderr as it arrives. A child killed by a signal reports
// 128 + the signal number. Throws Error naming the program when it cannot be started.
ProcessResult runProcess(const std::string &program, const std::vector<std::string> &arguments,
    bool passThrough = false);

// The file that `program` names along PATH, or nothing.
std::optional<std::string> findOnPath(std::string_view program);

// Splits a command line into words by the quoting rules of the POSIX shell: blanks separate
// words, single quotes keep their contents, double quotes and backslashes work as in the shell.
// Nothing is expanded. Throws Error on an unterminated quote.
std::vector<std::string> splitShellWords(std::string_view commandLine);

// One word quoted so that the shell (and splitShellWords) reads it back unchanged; words made of
// harmless characters only stay as they are.
std::string quoteShellWord(std::string_view word);

// Every word single-quoted, for /bin/sh -c.
std::string singleQuoteShellWord(std::string_view word);

std::string joinShellWords(const std::vector<std::string> &words);

// Runs command lines one at a time (a run waits for the one before it). Echoes "$ " and the
// re-quoted line on the console, passes the child's output through and throws Error naming the
// command line, the exit code and the working directory when the exit code is not 0.
class ShellRunner
{
public:
    // With `checkExitCode` false, a run whose exit code is not 0 is returned instead (a program
    // that cannot be started still throws), for callers that look at what it wrote first.
    ProcessResult run(std::string_view commandLine, bool checkExitCode = true);

    // The text of the Error that run throws for `exitCode`.
    static std::string exitCodeFailure(std::string_view commandLine, int exitCode);

private:
    std::mutex _mutex;
};

// The one runner of the process.
ShellRunner &shellRunner();

// `do shell script "<command>" with administrator privileges`, the command as an AppleScript
// string literal (backslashes and double quotes escaped).
std::string buildAdministratorAppleScript(std::string_view shellCommand);

struct ElevationHost
{
    bool hasOsascript = false;
    bool isRoot = false;
};

ElevationHost currentElevationHost();

// The program and arguments that run `shellCommand` with administrator rights: osascript's
// administrator prompt on macOS, else /bin/sh directly when already root, else pkexec.
std::vector<std::string> elevatedCommand(std::string_view shellCommand, const ElevationHost &host);

} // namespace vyr
