#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Child processes: a direct runner that collects what a program writes, a shell runner that
// splits a command line like the POSIX shell (without expansion) and echoes it, and the command
// that runs a shell command with administrator rights on this platform. Also the one way to make
// a pipe, and to wait on pipes, for the code that talks to children and threads through them.
namespace vyr {

// A pipe whose ends are closed on exec. Where the system has pipe2, they are made so at once:
// with pipe and then fcntl, a child that another thread starts between the two calls (adb
// starting its lingering server) would inherit them and hold them open. The portable build has
// only that fallback. Whatever end is still open is closed on destruction.
class Pipe
{
public:
    enum class Mode {
        blocking,
        // Both ends: a read finds nothing instead of waiting, a write to a full pipe fails
        // instead of waiting (a signal handler must never block).
        nonBlocking,
    };

    // Throws Error ("cannot create a pipe: …") when the system refuses.
    explicit Pipe(Mode mode = Mode::blocking);
    ~Pipe();
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    // -1 once closed or released.
    int readEnd() const { return _readEnd; }
    int writeEnd() const { return _writeEnd; }
    void closeRead();
    void closeWrite();
    // The read end, owned by the caller from then on.
    int releaseRead();
    // Writes one byte, for whoever waits on the read end to wake.
    void wake();

private:
    int _readEnd = -1;
    int _writeEnd = -1;
};

// Waits until one of `descriptors` turns readable (or its writer is gone), `until` has passed
// (without it, for as long as that takes), or `stopDescriptor`, when given, turns readable.
// True in the last case only: the waiting thread has been asked to stop.
bool waitForReadable(const std::vector<int> &descriptors,
    std::optional<std::chrono::steady_clock::time_point> until, int stopDescriptor = -1);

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

// A child whose output is read as it comes, for a program that runs long (a stream of events)
// or that must be ended on request. Nothing blocks: the owner waits on descriptors() with
// poll() and calls readAvailable() when one is ready. Its stdin is /dev/null; stdout and stderr
// are pipes of their own. Destroying it ends the child (terminate) and reaps it: nothing it
// started directly outlives it.
class ChildProcess
{
public:
    // Throws Error naming the program when it cannot be started.
    ChildProcess(const std::string &program, const std::vector<std::string> &arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // What to wait on: the open pipes and, where the system offers one, a descriptor that turns
    // readable when the child exits. Without it (exitNeedsPolling()), the owner must call
    // readAvailable() now and then to notice an exit whose output a grandchild still holds open.
    std::vector<int> descriptors() const;
    bool exitNeedsPolling() const;

    // Reads whatever is ready without blocking and reaps the child once it has exited; after
    // its exit, what is still buffered is taken and the pipes are closed.
    void readAvailable();
    // What it wrote on stdout since the last call.
    std::string takeOutput();
    const std::string &errorOutput() const { return _errorOutput; }
    // Exited, reaped and its pipes closed.
    bool finished() const;
    // 128 + the signal number for a child killed by a signal; meaningful once finished().
    int exitCode() const { return _exitCode; }

    // SIGTERM, then SIGKILL when it has not exited within `grace`; reaps it. Does nothing once
    // it has been reaped.
    void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

private:
    void reap(bool block);
    void drainAndClose();

    int _pid = -1;
    bool _reaped = false;
    int _exitCode = -1;
    int _out = -1;
    int _err = -1;
    int _exitDescriptor = -1;
    std::string _output;
    std::string _errorOutput;
};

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
