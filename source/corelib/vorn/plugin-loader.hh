// Program plug-ins: shared libraries in "<libdir>/vorn/" that export the factory
//
//     extern "C" vorn::Plugin* vorn_create_plugin_vVORN_API_VERSION();
//
// and return a new plug-in object. The registry loads a module on first lookup by name and
// keeps it until the registry is destroyed. A module that provides a command-line program
// registers under "<program>-pr4m" and returns a vorn::Program, whose option table drives the
// help text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

class Plugin {
public:
    Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    virtual ~Plugin();

    // Shown below the usage line of a program's help.
    std::string description;
};

// One option or positional argument of a program, in display order.
struct program_option {
    // Below 256: a short option's character. 256 and above: a long-only option when long_name
    // is set, a positional argument when it is not.
    int32_t key = 0;
    bool required = false;   // shown in the usage line; a required argument has no brackets
    bool repeatable = false; // may be given several times
    std::string long_name;   // without "--"; empty for none
    std::string group;       // not shown by the help
    std::string help;        // lines separated by "\n"
    bool arg_mandatory = false;
    std::string arg_name; // empty when the option takes no argument
    std::string extra;    // not shown by the help
};

class Program : public Plugin {
public:
    Program();
    ~Program() override;

    std::vector<program_option> options;
};

// The process-wide registry of loaded plug-ins. It exists while at least one user holds it:
// plugin_registry_ref acquires it for a scope. Used from one thread.
class PluginLoader {
public:
    static void acquire();
    static void release();

    // The plug-in registered under the name, loading "<libdir>/vorn/<name>.so" on first use.
    // Returns null when an earlier load of the name failed (there is no second attempt).
    // Throws std::runtime_error while loading: the name is checked (no "/", no ".."), then
    // stat, dlopen and dlsym failures are reported with the path or symbol.
    static Plugin* lookup(std::string_view name);

    // Names looked up so far that are longer than the suffix and end with it, in byte order.
    static std::vector<std::string> list(std::string_view suffix);

    static PluginLoader* _instance;
    static int _inst_refc;

private:
    struct entry;
    PluginLoader();
    ~PluginLoader();
    std::map<std::string, std::unique_ptr<entry>, std::less<>> _entries;
};

class plugin_registry_ref {
public:
    plugin_registry_ref() { PluginLoader::acquire(); }
    ~plugin_registry_ref() { PluginLoader::release(); }
    plugin_registry_ref(const plugin_registry_ref&) = delete;
    plugin_registry_ref& operator=(const plugin_registry_ref&) = delete;
};

// Writes the help of the program "<program>-pr4m" to stdout, under the launcher's name.
// Prints nothing when the program cannot be found; throws "Failed to load program: ..." when its
// module fails to load or is not a program.
void print_program_help(const char* launcher, const char* program);

// Texts of a launcher that runs programs: usage and version on stdout, hints on stderr.
void print_launcher_usage(const char* launcher);
void print_launcher_program_hint(const char* launcher, const char* program);
void print_launcher_hint(const char* launcher);
void print_launcher_version();

namespace plugin_PRIV {

// "<libdir>/vorn/<name>.so"; throws for an unsafe name or an empty library directory.
std::string module_path(std::string_view libdir, std::string_view name);

// The help text of a program as print_program_help writes it.
std::string format_program_help(std::string_view launcher, std::string_view program,
                                const Program& prog);

} // namespace plugin_PRIV

} // namespace vorn
