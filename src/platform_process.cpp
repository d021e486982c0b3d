/*
 * Starts child processes with posix_spawn, collects their output through pipes, and converts
 * between command lines and word lists. Both ways of running a child start it through
 * spawnWithPipes: runProcess stays in a poll loop until the child is done, while ChildProcess
 * keeps the read ends and leaves the pace of reading to its owner. Either way the parent closes
 * its own write ends right after the spawn, because a read end reports end of file only when no
 * writer is left. ShellRunner sits on top of runProcess, and the line it echoes is quoted so that
 * splitting it again gives the same words.
 */
#include "platform_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <QStandardPaths>

#include "platform.h"
#include "platform_linux.h"

extern char **environ;

namespace vyr {

namespace {

// Owns the two posix_spawn objects, so they are destroyed even when spawnWithPipes throws after a
// failed spawn.
class SpawnSetup
{
public:
    SpawnSetup()
    {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
        // The child starts with no blocked signals and default actions, whatever this process
        // (a command line waiting for SIGINT, a server ignoring SIGPIPE) has set up.
        sigset_t none;
        sigemptyset(&none);
        ::posix_spawnattr_setsigmask(&attributes, &none);
        // An ignored signal stays ignored across exec, so these are named here to be put back to
        // their default action.
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : { SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD })
            sigaddset(&defaults, signal);
        ::posix_spawnattr_setsigdefault(&attributes, &defaults);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup()
    {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    // A copy would destroy the same spawn objects a second time.
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

void writeAll(FILE *stream, const char *data, size_t size)
{
    std::fwrite(data, 1, size, stream);
    // Flushing per chunk makes the child's output appear as it arrives instead of when the buffer
    // fills.
    std::fflush(stream);
}

// Folds a waitpid status into one number the way shells do: exit(3) gives 3, a child killed by
// SIGKILL (9) gives 128 + 9 = 137.
int exitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

std::string workingDirectory()
{
    // The error_code overload does not throw for a missing directory. The callers are composing an
    // error message, which must not be lost to a second failure.
    std::error_code error;
    const auto path = std::filesystem::current_path(error);
    return error ? std::string("(unknown)") : path.string();
}

// Plain ranges keep the answer independent of the locale. The test for 0 is needed because strchr
// also finds the string's terminator, which would let a zero byte pass as harmless.
bool isHarmlessShellCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || (c != 0 && std::strchr("@%+=:,./-_", c) != nullptr);
}

} // namespace

Pipe::Pipe(Mode mode)
{
    int fds[2];
#if VYR_LINUX_CALLS
    if (::pipe2(fds, O_CLOEXEC | (mode == Mode::nonBlocking ? O_NONBLOCK : 0)) != 0)
        throw Error(std::string("cannot create a pipe: ") + std::strerror(errno));
    _readEnd = fds[0];
    _writeEnd = fds[1];
#else
    if (::pipe(fds) != 0)
        throw Error(std::string("cannot create a pipe: ") + std::strerror(errno));
    _readEnd = fds[0];
    _writeEnd = fds[1];
    for (const int fd : fds) {
        const bool set = ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0
            && (mode == Mode::blocking || ::fcntl(fd, F_SETFL, O_NONBLOCK) == 0);
        if (!set) {
            // The destructor does not run for a constructor that throws, so both ends are closed
            // by hand here; errno is saved first because close may change it.
            const int error = errno;
            closeRead();
            closeWrite();
            throw Error(std::string("cannot create a pipe: ") + std::strerror(error));
        }
    }
#endif
}

Pipe::~Pipe()
{
    closeRead();
    closeWrite();
}

void Pipe::closeRead()
{
    if (_readEnd >= 0)
        ::close(_readEnd);
    // The -1 makes a second close harmless and serves runProcess as the mark that this stream has
    // ended.
    _readEnd = -1;
}

void Pipe::closeWrite()
{
    if (_writeEnd >= 0)
        ::close(_writeEnd);
    _writeEnd = -1;
}

int Pipe::releaseRead()
{
    // Leaving -1 behind keeps the destructor from closing a descriptor that now belongs to the
    // caller.
    return std::exchange(_readEnd, -1);
}

void Pipe::wake()
{
    const char byte = 1;
    // Only an interrupted write is repeated. On a full non-blocking pipe the write fails with
    // EAGAIN and the loop ends, which loses nothing: the unread bytes already keep the read end
    // readable.
    while (::write(_writeEnd, &byte, 1) < 0 && errno == EINTR) { }
}

bool waitForReadable(const std::vector<int> &descriptors,
    std::optional<std::chrono::steady_clock::time_point> until, int stopDescriptor)
{
    std::vector<pollfd> waited;
    // The stop descriptor goes in first, so its result is found at index 0 below.
    if (stopDescriptor >= 0)
        waited.push_back({ stopDescriptor, POLLIN, 0 });
    for (const int fd : descriptors)
        waited.push_back({ fd, POLLIN, 0 });
    // A negative timeout makes poll wait without limit.
    int timeout = -1;
    if (until) {
        // Rounded up, so that 0.4 ms left waits 1 ms; rounding down would give 0 and make a caller
        // that loops until the deadline spin.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *until - std::chrono::steady_clock::now())
                              .count();
        // A deadline in the past becomes 0, since a negative value would wait forever. The upper
        // bound of one day, 86,400,000 ms, fits an int.
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
    }
    // Hang-up and error on the stop descriptor count as a stop request too, as revents is tested
    // for any bit.
    return ::poll(waited.data(), waited.size(), timeout) > 0 && stopDescriptor >= 0
        && waited[0].revents != 0;
}

std::optional<std::string> findOnPath(std::string_view program)
{
    if (program.empty())
        return std::nullopt;
    // A name with a slash is returned unchecked; if no such file exists, posix_spawn reports it
    // later.
    if (program.find('/') != std::string_view::npos)
        return std::string(program);
    // The same search as the window's, for the same answer everywhere.
    const QString found = QStandardPaths::findExecutable(
        QString::fromUtf8(program.data(), static_cast<qsizetype>(program.size())));
    if (found.isEmpty())
        return std::nullopt;
    return found.toStdString();
}

namespace {

// Starts `program` (found on PATH) with `arguments`, standard input from /dev/null and its
// output and errors into the write ends of `out` and `err`.
pid_t spawnWithPipes(
    const std::string &program, const std::vector<std::string> &arguments, Pipe &out, Pipe &err)
{
    const std::optional<std::string> executable = findOnPath(program);
    if (!executable)
        throw Error("cannot start " + program + ": " + std::strerror(ENOENT));

    // dup2 clears close-on-exec on the copies, so the child keeps 0, 1 and 2 while the pipes'
    // original descriptors vanish at exec.
    SpawnSetup setup;
    ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&setup.actions, out.writeEnd(), 1);
    ::posix_spawn_file_actions_adddup2(&setup.actions, err.writeEnd(), 2);
    std::vector<char *> argv;
    // The child sees the name as the caller gave it, not the path that was found. The pointers
    // stay valid because the strings outlive the spawn call.
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns the error number itself, so the message is built from that and not from
    // errno.
    const int spawnError = ::posix_spawn(
        &pid, executable->c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (spawnError != 0)
        throw Error("cannot start " + program + ": " + std::strerror(spawnError));
    return pid;
}

} // namespace

ProcessResult runProcess(
    const std::string &program, const std::vector<std::string> &arguments, bool passThrough)
{
    Pipe out;
    Pipe err;
    const pid_t pid = spawnWithPipes(program, arguments, out, err);
    out.closeWrite();
    err.closeWrite();

    ProcessResult result;
    // These three arrays run in parallel: index 0 is standard output, index 1 standard error.
    Pipe *pipes[2] = { &out, &err };
    std::string *collected[2] = { &result.standardOutput, &result.standardError };
    FILE *echoes[2] = { stdout, stderr };
    int status = 0;
    bool exited = false;
    char buffer[16384];

    auto readFrom = [&](int index) {
        const ssize_t count = ::read(pipes[index]->readEnd(), buffer, sizeof buffer);
        if (count > 0) {
            collected[index]->append(buffer, static_cast<size_t>(count));
            // Echoing comes on top of collecting, so the result holds the full output in both
            // modes.
            if (passThrough)
                writeAll(echoes[index], buffer, static_cast<size_t>(count));
        } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
            // End of file or a real read error ends this stream. An interrupted or empty read
            // leaves it open for the next round.
            pipes[index]->closeRead();
        }
    };

    // Both pipes are polled together. Reading one to its end first could hang: the child would
    // block on filling the other and never finish.
    while (out.readEnd() >= 0 || err.readEnd() >= 0) {
        pollfd fds[2];
        int indexes[2];
        nfds_t count = 0;
        for (int index = 0; index < 2; ++index) {
            if (pipes[index]->readEnd() >= 0) {
                fds[count] = { pipes[index]->readEnd(), POLLIN, 0 };
                // Remembers which stream a poll slot stands for: once standard output is closed,
                // slot 0 holds standard error and indexes[0] is 1.
                indexes[count++] = index;
            }
        }
        // The timeout only serves to notice a child that exited while a process it left behind
        // (adb starts a lingering server) still holds its output open.
        const int ready = ::poll(fds, count, 100);
        if (ready < 0 && errno != EINTR)
            break;
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                readFrom(indexes[i]);
        }
        // Checked only after 100 ms without output. The exited flag also records that the child
        // has been reaped, so it is not waited for again below.
        if (ready == 0 && !exited) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                exited = true;
                // Take what is already buffered, then stop listening.
                for (int index = 0; index < 2; ++index) {
                    if (pipes[index]->readEnd() < 0)
                        continue;
                    ::fcntl(pipes[index]->readEnd(), F_SETFL, O_NONBLOCK);
                    // The non-blocking mode set above matters here: while another process holds
                    // the write end, a blocking read would wait for it, whereas this one fails
                    // once the buffer is empty.
                    while (pipes[index]->readEnd() >= 0) {
                        const ssize_t n = ::read(pipes[index]->readEnd(), buffer, sizeof buffer);
                        if (n <= 0)
                            break;
                        collected[index]->append(buffer, static_cast<size_t>(n));
                        if (passThrough)
                            writeAll(echoes[index], buffer, static_cast<size_t>(n));
                    }
                    pipes[index]->closeRead();
                }
            }
        }
    }
    // The usual way out: both streams have ended but the child is not reaped yet, so this waits
    // for it.
    if (!exited) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    }
    result.exitCode = exitCodeOf(status);
    return result;
}

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &arguments)
{
    Pipe out;
    Pipe err;
    const pid_t pid = spawnWithPipes(program, arguments, out, err);
    _pid = pid;
    out.closeWrite();
    err.closeWrite();
    _out = out.releaseRead();
    _err = err.releaseRead();
    // Only the parent's read ends become non-blocking. The write ends have status flags of their
    // own, so the child still writes to ordinary blocking pipes.
    for (const int fd : { _out, _err })
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#if VYR_LINUX_CALLS && defined(SYS_pidfd_open)
    // Readable once the child exits (Linux 5.3 and later); older kernels poll instead.
    _exitDescriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (_exitDescriptor >= 0)
        ::fcntl(_exitDescriptor, F_SETFD, FD_CLOEXEC);
#endif
}

ChildProcess::~ChildProcess()
{
    // The child is ended and reaped before its pipes are closed. The drain that follows does not
    // wait, even if a grandchild still holds them.
    terminate();
    drainAndClose();
    if (_exitDescriptor >= 0)
        ::close(_exitDescriptor);
}

std::vector<int> ChildProcess::descriptors() const
{
    std::vector<int> fds;
    // After the reaping the exit descriptor would stay readable and make every poll return at
    // once, so it is left out.
    for (const int fd : { _out, _err, _reaped ? -1 : _exitDescriptor }) {
        if (fd >= 0)
            fds.push_back(fd);
    }
    return fds;
}

bool ChildProcess::exitNeedsPolling() const
{
    return _exitDescriptor < 0;
}

void ChildProcess::readAvailable()
{
    char buffer[16384];
    // Pointers to the members, so that closing a pipe in the loop also sets the object's
    // descriptor to -1.
    for (auto [fd, text] : { std::pair { &_out, &_output }, std::pair { &_err, &_errorOutput } }) {
        while (*fd >= 0) {
            const ssize_t count = ::read(*fd, buffer, sizeof buffer);
            if (count > 0) {
                text->append(buffer, static_cast<size_t>(count));
                continue;
            }
            if (count < 0 && errno == EINTR)
                continue;
            // EAGAIN means nothing more for now and keeps the pipe open; end of file and other
            // errors close it.
            if (count == 0 || errno != EAGAIN) {
                ::close(*fd);
                *fd = -1;
            }
            break;
        }
    }
    // Comes after the reads: what the child wrote between the last read and its exit is still
    // buffered and is taken by drainAndClose.
    reap(/*block=*/false);
    // A process that the child left behind (adb starting its server) may hold the pipes open
    // after the child's exit: what was written is taken, the rest is not waited for.
    if (_reaped)
        drainAndClose();
}

std::string ChildProcess::takeOutput()
{
    return std::exchange(_output, {});
}

bool ChildProcess::finished() const
{
    return _reaped && _out < 0 && _err < 0;
}

void ChildProcess::reap(bool block)
{
    // Once reaped, the process number may be given to another process, so it must not be waited
    // for or signalled again.
    if (_reaped || _pid < 0)
        return;
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(_pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) { }
    // Without blocking, 0 means the child still runs; that and a failure both leave the state
    // unchanged.
    if (done != _pid)
        return;
    _reaped = true;
    _exitCode = exitCodeOf(status);
}

// Relies on the read ends being non-blocking, as the constructor made them: the read that finds
// nothing ends the loop instead of waiting for a writer.
void ChildProcess::drainAndClose()
{
    char buffer[16384];
    for (auto [fd, text] : { std::pair { &_out, &_output }, std::pair { &_err, &_errorOutput } }) {
        if (*fd < 0)
            continue;
        for (;;) {
            const ssize_t count = ::read(*fd, buffer, sizeof buffer);
            if (count > 0)
                text->append(buffer, static_cast<size_t>(count));
            else if (count < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        ::close(*fd);
        *fd = -1;
    }
}

void ChildProcess::terminate(std::chrono::milliseconds grace)
{
    if (_reaped || _pid < 0)
        return;
    // A child that has already exited needs neither a signal nor the grace period.
    reap(false);
    if (_reaped)
        return;
    ::kill(_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!_reaped && std::chrono::steady_clock::now() < deadline) {
        if (_exitDescriptor >= 0) {
            pollfd exited { _exitDescriptor, POLLIN, 0 };
            // The deadline may pass between the loop's test and this line. The max with 0 then
            // matters, because a negative timeout would make poll wait without limit.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            ::poll(&exited, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        } else {
            // Without an exit descriptor the child is checked about every 5 ms, so at most some
            // 200 times in the default second.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        reap(false);
    }
    if (!_reaped) {
        ::kill(_pid, SIGKILL);
        // SIGKILL cannot be caught or ignored, so a blocking wait is acceptable here.
        reap(true);
    }
}

std::vector<std::string> splitShellWords(std::string_view line)
{
    std::vector<std::string> words;
    std::string word;
    // Kept apart from the word's text so that '' yields an empty word instead of nothing. Quoted
    // and plain pieces that touch join up: a"b c"'d' becomes the single word ab cd.
    bool inWord = false;
    size_t i = 0;
    auto unterminated = [&](const char *what) {
        throw Error("cannot split command line " + std::string(line) + ": unterminated " + what);
    };
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) {
                words.push_back(std::move(word));
                word.clear();
                inWord = false;
            }
            ++i;
        } else if (c == '\'') {
            inWord = true;
            const size_t end = line.find('\'', i + 1);
            if (end == std::string_view::npos)
                unterminated("single quote");
            // For 'ab' at i = 0 the closing quote is at 3, so two characters from 1 are taken and
            // scanning resumes at 4. Backslashes in between stay literal.
            word.append(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (c == '"') {
            inWord = true;
            ++i;
            for (;;) {
                if (i >= line.size())
                    unterminated("double quote");
                const char d = line[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                // Inside double quotes a backslash escapes only these characters.
                if (d == '\\' && i + 1 < line.size() && line[i + 1] != 0
                    && std::strchr("$`\"\\\n", line[i + 1])) {
                    // A backslash before a line break continues the line: both characters are
                    // dropped.
                    if (line[i + 1] != '\n')
                        word += line[i + 1];
                    i += 2;
                } else {
                    // Also takes a backslash that escapes nothing here, so "\n" typed as two
                    // characters stays two characters.
                    word += d;
                    ++i;
                }
            }
        } else if (c == '\\') {
            if (i + 1 >= line.size())
                unterminated("backslash");
            // A continued line neither adds text nor starts a word, so a break between blanks
            // leaves no empty word behind.
            if (line[i + 1] != '\n') {
                word += line[i + 1];
                inWord = true;
            }
            i += 2;
        } else {
            word += c;
            inWord = true;
            ++i;
        }
    }
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

std::string singleQuoteShellWord(std::string_view word)
{
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote added and the word reopened: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string quoteShellWord(std::string_view word)
{
    // Unquoted, an empty word would disappear when the line is split again.
    if (word.empty())
        return "''";
    for (char c : word) {
        if (!isHarmlessShellCharacter(c))
            return singleQuoteShellWord(word);
    }
    return std::string(word);
}

std::string joinShellWords(const std::vector<std::string> &words)
{
    std::string line;
    for (const std::string &word : words) {
        // No quoted word is empty, so an empty line reliably means that this is the first word.
        if (!line.empty())
            line += ' ';
        line += quoteShellWord(word);
    }
    return line;
}

std::string ShellRunner::exitCodeFailure(std::string_view commandLine, int exitCode)
{
    // Splitting and joining again shows the command in the same form as the echo in run. It throws
    // if the line has an unterminated quote.
    return "command failed: " + joinShellWords(splitShellWords(commandLine)) + ": exit code "
        + std::to_string(exitCode) + " (working directory " + workingDirectory() + ")";
}

ProcessResult ShellRunner::run(std::string_view commandLine, bool checkExitCode)
{
    // Held until the child has ended, so the output of two commands never mixes.
    std::lock_guard lock(_mutex);
    const std::vector<std::string> words = splitShellWords(commandLine);
    if (words.empty())
        throw Error(
            "cannot run an empty command line (working directory " + workingDirectory() + ")");
    const std::string shown = joinShellWords(words);
    printConsoleLine("$ " + shown);
    ProcessResult result;
    try {
        result = runProcess(words.front(), std::vector<std::string>(words.begin() + 1, words.end()),
            /*passThrough=*/true);
    } catch (const Error &error) {
        // Covers a program that could not be started. The advice goes to the console, and the
        // Error thrown below carries the command and directory to the caller.
        std::fprintf(stderr,
            "%s\n  Is %s installed and on the search path (PATH)?\n"
            "  PATH=%s\n",
            error.what(), words.front().c_str(),
            std::getenv("PATH") ? std::getenv("PATH") : "(not set)");
        std::fflush(stderr);
        throw Error("command failed: " + shown + ": " + error.what() + " (working directory "
            + workingDirectory() + ")");
    }
    if (checkExitCode && result.exitCode != 0)
        throw Error(exitCodeFailure(commandLine, result.exitCode));
    return result;
}

ShellRunner &shellRunner()
{
    // Created on first use; the language makes that initialization safe between threads.
    static ShellRunner runner;
    return runner;
}

std::string buildAdministratorAppleScript(std::string_view shellCommand)
{
    std::string literal;
    for (char c : shellCommand) {
        // Escapes character by character: echo "hi" becomes echo \"hi\" inside the literal.
        if (c == '\\' || c == '"')
            literal += '\\';
        literal += c;
    }
    return "do shell script \"" + literal + "\" with administrator privileges";
}

ElevationHost currentElevationHost()
{
    return ElevationHost { findOnPath("osascript").has_value(), ::geteuid() == 0 };
}

std::vector<std::string> elevatedCommand(std::string_view shellCommand, const ElevationHost &host)
{
    // osascript is preferred even for root; the root test decides only where it is absent.
    if (host.hasOsascript)
        return { "osascript", "-e", buildAdministratorAppleScript(shellCommand) };
    if (host.isRoot)
        return { "/bin/sh", "-c", std::string(shellCommand) };
    // pkexec runs a program with arguments, not a command line, so a shell is named to interpret
    // it.
    return { "pkexec", "/bin/sh", "-c", std::string(shellCommand) };
}

} // namespace vyr
