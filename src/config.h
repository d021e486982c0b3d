#pragma once

#include <optional>
#include <string>

// The settings that outlive a run: the input folder and the release folder that the author chose
// last, and the editor in which the window opens a file named by the log (set by hand; $VISUAL
// and $EDITOR serve without it). Kept as one small JSON file in the application-support folder,
// shared by the window and the command line; an unusable file never stops the tool, it only yields
// empty settings.
namespace vyr {

class DevConfig
{
public:
    std::optional<std::string> inputFolder;
    std::optional<std::string> outputFolder;
    // A command line such as "code" or "emacsclient -c"; written only when set.
    std::optional<std::string> editor;

    // Empty settings when the file is missing or unusable (the latter with one console line).
    // Throws Error only when the platform names no application-support folder.
    static DevConfig load();

    // Replaces the settings file in one step, creating its folder when missing. Throws Error.
    void save() const;

    // The compact JSON text that save writes.
    std::string toJson() const;

private:
    static std::string _getConfigFile();
};

} // namespace vyr
