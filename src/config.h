#pragma once

#include <optional>
#include <string>

// The settings that outlive a run: the input folder and the release folder that the author chose
// last, and the editor in which the window opens a file named by the log (set by hand; $VISUAL
// and $EDITOR serve without it). Kept as one small JSON file in the application-support folder,
// shared by the window and the command line; an unusable file never stops the tool, it only yields
// empty settings, and it is kept beside the new one when they are next saved (the author may have
// written an "editor" into it by hand).
namespace vyr {

// Where the window stood when it closed: its frame's top-left corner on the desktop and its
// size, in the desktop's logical pixels.
struct WindowPlace
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const WindowPlace &) const = default;
};

class DevConfig
{
public:
    std::optional<std::string> inputFolder;
    std::optional<std::string> outputFolder;
    // A command line such as "code" or "emacsclient -c"; written only when set.
    std::optional<std::string> editor;
    // The package of the app that fetches the builds ("com.example.app"), set by hand for a phone
    // whose sockets adb cannot read; written only when set.
    std::optional<std::string> appPackage;
    // Written only when set, as "window": {"x": …, "y": …, "width": …, "height": …}.
    std::optional<WindowPlace> window;

    // Empty settings when the file is missing or unusable (the latter with one console line,
    // "❌ Failed to parse config file: …", which says where the file will be kept). Throws Error
    // only when the platform names no application-support folder.
    static DevConfig load();
    // The same; `problem` gets that line (empty when there was none), for the window's log.
    static DevConfig load(std::string &problem);

    // Replaces the settings file in one step, creating its folder when missing. A file there that
    // cannot be read as settings is first renamed to ".vyr_dev_config.json.bad", replacing an
    // earlier one. Throws Error.
    void save() const;

    // The compact JSON text that save writes.
    std::string toJson() const;

private:
    static std::string _getConfigFile();
};

} // namespace vyr
