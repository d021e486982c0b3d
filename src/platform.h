#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include <dirent.h>

// Operating-system seams shared by every module: the one error type, the clock, whole-file
// reads and atomic writes, the console and the per-user application-support folder.
namespace vyr {

// The one exception type of the project. Its message names the operation and its subject,
// e.g. "cannot read /path/x.json: line 3, column 7: unexpected '}'".
class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Wall-clock time, behind an interface so that tests can hold gzip and tar times and the
// fallback "updated_at" text still.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
};

const Clock &systemClock();

// Reads a whole file; throws Error naming the path.
std::string readFile(const std::string &path);

// Replaces `path` with `bytes` in one step: the bytes go to a temporary file in the same folder
// which is then renamed over the target, so a reader never sees a half-written file and a failed
// write leaves the previous content intact. Missing parent folders are created. With `durable`,
// the data is flushed to disk before the rename.
void writeFileAtomically(const std::string &path, std::string_view bytes, bool durable = false);

// The entries of one folder in the order the file system yields them, "." and ".." left out.
// Errors name the folder: "cannot list /path: reason".
class FolderReader
{
public:
    explicit FolderReader(const std::string &folder);
    ~FolderReader();
    FolderReader(const FolderReader &) = delete;
    FolderReader &operator=(const FolderReader &) = delete;

    // The next entry's name and its dirent type (DT_REG, DT_DIR, DT_LNK, DT_UNKNOWN ...);
    // false after the last one.
    bool next(std::string &name, unsigned char &type);
    // The open folder's descriptor, for fstat.
    int descriptor() const;

private:
    std::string _folder;
    DIR *_handle;
};

// Joins two path parts with "/" without doubling the separator.
std::string joinPath(std::string_view base, std::string_view name);

// Writes one line to standard output and flushes it. Safe to call from any thread; lines of
// different threads never interleave.
void printConsoleLine(std::string_view line);

// The per-user application-support folder of the tool (XDG_DATA_HOME/vyrkeep-dev-tool on
// Linux, ~/Library/Application Support/vyrkeep-dev-tool on macOS). Shared by the window and the
// command line. Throws Error when the platform names none. Creates nothing.
std::string applicationSupportDirectory();

// "dev_output" in the application-support folder, created with its parents when missing: the
// folder that development builds write and the preview server serves by default.
std::string getDevOutputDirectory();

} // namespace vyr
