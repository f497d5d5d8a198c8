// A program module for the plug-in registry's tests.
#include "vorn/plugin-loader.hh"

namespace {

// Its options mix the cases that the help layout tells apart: required and optional, repeatable,
// short and long forms, and two entries with neither form.
class demo_program : public vorn::Program {
public:
    demo_program()
    {
        description = "Copies a demo repository.";
        options = {
            {'n', false, false, "count", "", "number of commits", true, "N", ""},
            {'v', false, true, "", "", "more output", false, "", ""},
            {256, false, false, "dry-run", "", "", false, "", ""},
            {'c', true, false, "", "", "configuration file\nread before the others", true, "FILE",
             ""},
            {257, true, false, "", "", "source repository", false, "SRC", ""},
            {258, false, true, "", "", "", false, "DST", ""},
        };
    }
};

} // namespace

// C linkage keeps the symbol's name unmangled, so dlsym can find the factory under exactly this
// name.
extern "C" vorn::Plugin* vorn_create_plugin_vVORN_API_VERSION()
{
    return new demo_program;
}
