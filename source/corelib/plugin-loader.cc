#include "vorn/plugin-loader.hh"

#include "vorn/assert.hh"
#include "vorn/error.hh"
#include "vorn/home-page.hh"
#include "vorn/paths.hh"
#include "vorn/version.hh"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <iostream>
#include <sstream>
#include <sys/stat.h>

namespace vorn {

Plugin::Plugin() = default;
Plugin::~Plugin() = default;
Program::Program() = default;
Program::~Program() = default;

PluginLoader* PluginLoader::_instance = nullptr;
int PluginLoader::_inst_refc = 0;

namespace {

// The factory's name is the same in every module; the version text is part of the symbol.
constexpr const char factory_symbol[] = "vorn_create_plugin_vVORN_API_VERSION";

using factory_fn = Plugin* (*)();

const char* loader_error()
{
    const char* err = ::dlerror();
    return err ? err : "unknown error";
}

} // namespace

// A loaded module: its plug-in object goes before its library is closed.
struct PluginLoader::entry {
    void* handle = nullptr;
    std::unique_ptr<Plugin> plugin;
    std::string path;

    entry() = default;
    entry(const entry&) = delete;
    entry& operator=(const entry&) = delete;
    ~entry()
    {
        plugin.reset();
        if (handle)
            ::dlclose(handle);
    }
};

PluginLoader::PluginLoader() = default;
PluginLoader::~PluginLoader() = default;

void PluginLoader::acquire()
{
    if (++_inst_refc == 1 || !_instance) {
        vorn_assert(!_instance && _inst_refc == 1);
        _instance = new PluginLoader;
    }
}

void PluginLoader::release()
{
    if (--_inst_refc == 0 || _instance == nullptr || _inst_refc < 0) {
        vorn_assert(_instance && _inst_refc == 0);
        delete _instance;
        _instance = nullptr;
    }
}

namespace plugin_PRIV {

std::string module_path(std::string_view libdir, std::string_view name)
{
    // The name becomes a file name below the library directory: it must not leave it.
    if (name.empty() || name.find('/') != std::string_view::npos ||
        name.find("..") != std::string_view::npos || name.find('\0') != std::string_view::npos)
        throw_runtime_error("invalid plug-in name");
    // Without an installation library directory there is nowhere to load from; never fall back
    // to a path below the file-system root.
    if (libdir.empty())
        throw_runtime_error("no library directory for plug-ins");
    std::string path(libdir);
    path += "/vorn/";
    path += name;
    path += ".so";
    return path;
}

} // namespace plugin_PRIV

Plugin* PluginLoader::lookup(std::string_view name)
{
    vorn_assert(_instance);
    auto& entries = _instance->_entries;
    if (auto it = entries.find(name); it != entries.end())
        return it->second->plugin.get();

    std::string path = plugin_PRIV::module_path(libdir(), name);
    // The entry stays behind when loading fails, so the name yields no plug-in from now on.
    entry& e = *entries.emplace(std::string(name), std::make_unique<entry>()).first->second;
    e.path = path;

    struct stat st;
    if (::stat(e.path.c_str(), &st) != 0) {
        int err = errno;
        throw_runtime_error("stat(\"", e.path, "\"): ", std::strerror(err));
    }
    e.handle = ::dlopen(e.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!e.handle)
        throw_runtime_error("dlopen(\"", e.path.c_str(), "\"): ", loader_error());
    void* sym = ::dlsym(e.handle, factory_symbol);
    if (!sym)
        throw_runtime_error("dlsym(\"", factory_symbol, "\"): ", loader_error());
    e.plugin.reset(reinterpret_cast<factory_fn>(sym)());
    return e.plugin.get();
}

std::vector<std::string> PluginLoader::list(std::string_view suffix)
{
    vorn_assert(_instance);
    std::vector<std::string> names;
    for (const auto& [name, e] : _instance->_entries)
        if (name.size() > suffix.size() && name.ends_with(suffix))
            names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

constexpr size_t help_column = 26;

bool is_positional(const program_option& o)
{
    return o.key >= 256 && o.long_name.empty();
}

bool is_long_only(const program_option& o)
{
    return o.key >= 256;
}

std::string synopsis(const program_option& o)
{
    std::string s;
    if (is_positional(o)) {
        if (o.arg_name.empty())
            throw_runtime_error("invalid option");
        if (o.required)
            s = o.arg_name + (o.repeatable ? "..." : "");
        else
            s = "[" + o.arg_name + (o.repeatable ? "...]" : "]");
        return s;
    }
    bool has_arg = !o.arg_name.empty();
    if (is_long_only(o)) {
        s = "--" + o.long_name;
        if (has_arg)
            s += o.arg_mandatory ? "=" + o.arg_name : "[=" + o.arg_name + "]";
        if (o.repeatable)
            s += " ...";
    } else {
        s.assign(1, '-');
        s += static_cast<char>(o.key);
        if (has_arg)
            s += o.arg_mandatory ? o.arg_name : "[" + o.arg_name + "]";
        if (o.repeatable)
            s += "...";
    }
    return s;
}

std::string detail_form(const program_option& o)
{
    std::string s;
    bool has_arg = !o.arg_name.empty();
    if (is_long_only(o)) {
        s = "--" + o.long_name;
        if (has_arg)
            s += o.arg_mandatory ? " " + o.arg_name : "[=" + o.arg_name + "]";
    } else {
        s.assign(1, '-');
        s += static_cast<char>(o.key);
        if (o.long_name.empty()) {
            if (has_arg)
                s += o.arg_mandatory ? " " + o.arg_name : " [" + o.arg_name + "]";
        } else {
            s += ", --" + o.long_name;
            if (has_arg)
                s += o.arg_mandatory ? " " + o.arg_name : "[=" + o.arg_name + "]";
        }
    }
    if (o.repeatable)
        s += " ...";
    return s;
}

// One block: the form, then the help text in its column.
void put_block(std::ostream& out, std::string block, std::string_view help)
{
    if (help.empty()) {
        out << block << '\n';
        return;
    }
    if (block.size() < help_column)
        block.resize(help_column, ' ');
    else
        block += "\n" + std::string(help_column, ' ');
    out << block;
    size_t start = 0;
    for (;;) {
        size_t nl = help.find('\n', start);
        out << help.substr(start, nl == std::string_view::npos ? nl : nl - start);
        if (nl == std::string_view::npos)
            break;
        out << '\n' << std::string(help_column, ' ');
        start = nl + 1;
    }
    out << '\n';
}

} // namespace

namespace plugin_PRIV {

std::string format_program_help(std::string_view launcher, std::string_view program,
                                const Program& prog)
{
    std::vector<const program_option*> opts, required, args;
    for (const auto& o : prog.options) {
        if (is_positional(o)) {
            args.push_back(&o);
        } else {
            opts.push_back(&o);
            if (o.required)
                required.push_back(&o);
        }
    }
    std::ostringstream out;
    out << "usage: " << launcher << ' ' << program;
    if (required.size() < opts.size())
        out << " [<options>]";
    for (auto* o : required)
        out << ' ' << synopsis(*o);
    for (auto* o : args)
        out << ' ' << synopsis(*o);
    out << "\n\n" << prog.description << '\n';
    if (!opts.empty()) {
        out << "\nOptions:\n";
        for (auto* o : opts)
            put_block(out, "    " + detail_form(*o), o->help);
    }
    if (!args.empty()) {
        out << "\nArguments:\n";
        for (auto* o : args)
            put_block(out, "    " + o->arg_name, o->help);
    }
    out << "\nVorn " << version_text << "\nHomepage: <" << home_page << ">\n";
    return out.str();
}

} // namespace plugin_PRIV

void print_program_help(const char* launcher, const char* program)
{
    plugin_registry_ref registry;
    const Program* prog = nullptr;
    try {
        Plugin* p = PluginLoader::lookup(std::string(program) + "-pr4m");
        if (p) {
            prog = dynamic_cast<const Program*>(p);
            if (!prog)
                throw_runtime_error("wrong type");
        }
    } catch (const std::exception& e) {
        throw_runtime_error("Failed to load program: ", e.what());
    } catch (...) {
        throw_runtime_error("Failed to load program: unknown error");
    }
    if (!prog)
        return;
    std::cout << plugin_PRIV::format_program_help(launcher, program, *prog) << std::flush;
}

void print_launcher_usage(const char* p)
{
    std::cout << "usage: " << p << " <program> [<program-arguments>]\n"
              << "       to invoke a program\n\n"
              << "   or: " << p << " --list\n"
              << "       to list all available programs\n\n"
              << "   or: " << p << " --help\n"
              << "       to print this help\n\n"
              << "   or: " << p << " --help <program>\n"
              << "   or: " << p << " <program> --help\n"
              << "       to print program specific usage\n\n"
              << "   or: " << p << " --version\n"
              << "       to display version information\n\n"
              << "Vorn home page: <" << home_page << ">\n"
              << std::flush;
}

void print_launcher_program_hint(const char* p, const char* program)
{
    std::cerr << "Try '" << p << " --help " << program << "' for more information.\n";
}

void print_launcher_hint(const char* p)
{
    std::cerr << "Try '" << p << " --help' for more information.\n";
}

void print_launcher_version()
{
    std::cout << "Vorn " << version_text << "\n" << std::flush;
}

} // namespace vorn
