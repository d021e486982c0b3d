/*
 * Prints the two JSON Schemas held here as literals, writes them to a folder, or puts them into an
 * editor's settings file. runSchemaCommand picks the outputs from the options; mergeVscodeSettings
 * reads the settings, has mapSchema place one mapping per schema, and writes the result back once.
 * Errors travel as exceptions up to runSchemaCommand, which turns them into a message on stderr
 * and exit status 1.
 */
#include "vyrkeep_commands.h"

#include <cstdio>
#include <string>

#include "platform_error.h"
#include "platform_file.h"
#include "platform_guard.h"
#include "system_builder_json.h"

namespace vyr::cli {

namespace {

const char schemaUsage[] = R"(Usage: vyrkeep schema [--output FOLDER] [--vscode INPUT]

Writes JSON Schemas (draft 2020-12) of the system document (system.vyr.json) and of a resource
document (resources/*.json): the shapes whose violation fails a build, and the meaning of every
member the build reads, so that an editor completes them and marks what a build would refuse.
The build stays the authority for what a schema cannot say (valid UTF-8, nesting depth).

Without options both schemas go to standard output as one JSON object whose members
"system.vyr.json" and "resources/*.json" hold them.

Options:
  --output FOLDER   write them to FOLDER/system.vyr.schema.json and
                    FOLDER/resource.schema.json instead
  --vscode INPUT    write or merge INPUT/.vscode/settings.json: its "json.schemas" maps
                    */system.vyr.json and */resources/*.json to the schemas (held in the
                    settings themselves); every other setting is kept, nothing else is written
  -h, --help        show this help
  -V, --version     show the version
)";

// The json delimiter is needed because the title holds a closing parenthesis followed by a quote,
// which would end a plain raw string. No member is required and none has a type, so being an
// object is enough: {} and {"id": 7} pass, [] does not. The text must stay valid JSON, since the
// settings and standard output paths parse it.
const char systemSchema[] = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://vyrkeep.example/schemas/system.vyr.schema.json",
  "title": "Vyrkeep system document (system.vyr.json)",
  "description": "The document that makes a folder a game system. The build packs it whole into system.vyr and copies five members into the system's entry of systems.json; each may hold any JSON value, and an absent one gives null.",
  "type": "object",
  "properties": {
    "id": {
      "description": "The system's identifier, copied into its entry of systems.json."
    },
    "name": {
      "description": "The system's name, copied into its entry of systems.json."
    },
    "abbreviation": {
      "description": "The system's short name, copied into its entry of systems.json."
    },
    "version": {
      "description": "The system's version: a release build copies it into systems.json; a development build writes \"dev\" instead."
    },
    "min_app_version": {
      "description": "The oldest version of the mobile client that can use the system, copied into systems.json."
    }
  }
})json";

// The "if" also holds when "name" is absent, because "properties" checks only members that are
// present. So a "stats" of {"abbreviation": 5} is refused, with or without "name": null, while
// {"name": {"value": "Orc"}, "abbreviation": 5} passes. A null "stats" passes as well, since
// "properties" puts no condition on a value that is not an object.
const char resourceSchema[] = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://vyrkeep.example/schemas/resource.schema.json",
  "title": "Vyrkeep resource document (resources/*.json)",
  "description": "One resource of a system. The build packs it whole into resources/NAME.vyr, NAME made from \"resource_id\", the name and the source, and describes it in resources.json.",
  "type": "object",
  "properties": {
    "resource_id": {
      "description": "First part of the resource file name (any JSON value). Absent or null: \"unknown_resource\"."
    },
    "stats": {
      "description": "What the build reads for the catalogue entry. Absent or null: read as an empty object.",
      "type": ["object", "null"],
      "properties": {
        "id": {
          "description": "The entry's \"id\", taken as it is (no \"value\" inside). Absent or null: \"unknown_id\"."
        },
        "name": {
          "$ref": "#/$defs/valueObject",
          "description": "Object whose \"value\" is the resource's name: the entry's \"name\" and part of the resource file name. Absent or null: \"abbreviation\" is used instead, and without it \"unknown_name\". An object without \"value\" gives the name null."
        },
        "abbreviation": {
          "description": "Object used in place of \"name\" when \"name\" is absent or null; it must then be an object or null."
        },
        "source": {
          "$ref": "#/$defs/valueObject",
          "description": "Object whose \"value\" is the resource's source, the last part of the resource file name. Absent: the empty text."
        },
        "updated_at": {
          "$ref": "#/$defs/valueObject",
          "description": "Object whose \"value\" is the time of the last change, copied into the entry. Absent: the local time of the build."
        }
      },
      "if": {
        "properties": { "name": { "type": "null" } }
      },
      "then": {
        "properties": { "abbreviation": { "$ref": "#/$defs/valueObject" } }
      }
    }
  },
  "$defs": {
    "valueObject": {
      "type": ["object", "null"],
      "properties": {
        "value": {
          "description": "The value the build reads (any JSON value)."
        }
      }
    }
  }
})json";

// Besides being the globs the editor matches, these strings are the keys by which mapSchema finds
// an earlier mapping. After a change here, a settings file written before keeps its old mapping
// and gains a second one.
const char systemPattern[] = "*/system.vyr.json";
const char resourcePattern[] = "*/resources/*.json";

// Replaces the mapping for `pattern` in the "json.schemas" array, or adds it, keeping the rest.
void mapSchema(Json &mappings, const std::string &pattern, const Json &schema)
{
    Json mapping = Json::object();
    // A mapping counts as the same only if its "fileMatch" equals this one-element array. One that
    // lists our pattern together with another is left alone, and a new mapping is appended.
    mapping["fileMatch"] = Json::array({ pattern });
    mapping["schema"] = schema;
    for (Json &existing : mappings) {
        // find() gives end() for a value that is not an object, so stray numbers or strings in the
        // array are passed over, not treated as errors.
        const auto match = existing.find("fileMatch");
        if (existing.is_object() && match != existing.end() && *match == mapping["fileMatch"]) {
            // The first match is replaced whole, including members other than "fileMatch" and
            // "schema". Moving from `mapping` inside the loop is sound because the function
            // returns before the next comparison would read it.
            existing = std::move(mapping);
            return;
        }
    }
    mappings.push_back(std::move(mapping));
}

// Each check that can refuse the file throws before the single write at the end, so a refused
// settings file stays as it was.
void mergeVscodeSettings(const std::string &input)
{
    if (!isFolder(input))
        throw Error("cannot write the editor settings of " + input + ": no such folder");
    const std::string path = input + "/.vscode/settings.json";
    // A missing settings file is treated like one that holds an empty object.
    Json settings = Json::object();
    if (isFile(path)) {
        const std::string text = readFile(path);
        // VS Code's settings may hold comments, which a rewrite would lose: those are left to
        // the author.
        if (!Json::accept(text) && Json::accept(text, true))
            throw Error("cannot merge into " + path
                + ": it holds comments, which rewriting it would lose; add the "
                  "\"json.schemas\" mappings by hand");
        // Text that is invalid even with comments allowed gets past the check above and is left
        // for parseJson to deal with; `path` is handed over along with it.
        settings = parseJson(text, path);
        if (!settings.is_object())
            throw Error("cannot merge into " + path + ": the top-level value is not an object");
    }
    // operator[] adds the member as null when it is absent, so an absent and an explicit null
    // "json.schemas" both become an empty array. `mappings` refers into `settings`: what mapSchema
    // changes is what gets written below.
    Json &mappings = settings["json.schemas"];
    if (mappings.is_null())
        mappings = Json::array();
    if (!mappings.is_array())
        throw Error("cannot merge into " + path + ": \"json.schemas\" is not an array");
    mapSchema(mappings, systemPattern, Json::parse(systemSchema));
    mapSchema(mappings, resourcePattern, Json::parse(resourceSchema));
    // The whole document is written anew with an indent of four, so the user's own layout is not
    // kept, though the values are.
    writeFileAtomically(path, settings.dump(4) + "\n");
}

} // namespace

int runSchemaCommand(const QStringList &arguments)
{
    const QString usage = QString::fromUtf8(schemaUsage);
    QCommandLineParser parser;
    const QCommandLineOption outputOption(
        QStringLiteral("output"), QString(), QStringLiteral("FOLDER"));
    const QCommandLineOption vscodeOption(
        QStringLiteral("vscode"), QString(), QStringLiteral("INPUT"));
    parser.addOption(outputOption);
    parser.addOption(vscodeOption);
    if (const std::optional<int> status = parseArguments(parser, arguments, usage))
        return *status;
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("too many arguments"), usage);
    try {
        // The two options are independent and may be given together. The schema files come first,
        // so they remain in place if the settings merge then fails.
        if (parser.isSet(outputOption)) {
            const std::string folder = parser.value(outputOption).toStdString();
            makeFolder(folder);
            // The literal is written as it stands, without parsing, which keeps its member order
            // and layout; it has no final line break, so one is added.
            writeFileAtomically(
                folder + "/system.vyr.schema.json", std::string(systemSchema) + "\n");
            writeFileAtomically(
                folder + "/resource.schema.json", std::string(resourceSchema) + "\n");
        }
        if (parser.isSet(vscodeOption)) {
            const std::string input = parser.value(vscodeOption).toStdString();
            mergeVscodeSettings(input);
            // Reached only when the merge did not throw, so this line confirms a finished write.
            std::printf("wrote %s/.vscode/settings.json: \"json.schemas\" maps %s and %s\n",
                input.c_str(), systemPattern, resourcePattern);
        }
        // Neither option given: both schemas are parsed so that they nest as real objects in one
        // document, not as quoted strings.
        if (!parser.isSet(outputOption) && !parser.isSet(vscodeOption)) {
            Json both = Json::object();
            both["system.vyr.json"] = Json::parse(systemSchema);
            both["resources/*.json"] = Json::parse(resourceSchema);
            std::printf("%s\n", both.dump(2).c_str());
        }
        return 0;
    } catch (...) {
        // The handler takes every exception type, so JSON library errors end here too. failureText
        // needs std::current_exception(), which is set only while the handler runs.
        std::fprintf(
            stderr, "vyrkeep: schema failed: %s\n", failureText(std::current_exception()).c_str());
        return 1;
    }
}

} // namespace vyr::cli
