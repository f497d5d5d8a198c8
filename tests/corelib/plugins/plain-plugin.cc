// A module whose plug-in is not a program.
#include "vorn/plugin-loader.hh"

namespace {

class plain_plugin : public vorn::Plugin {};

} // namespace

extern "C" vorn::Plugin* vorn_create_plugin_vVORN_API_VERSION()
{
    return new plain_plugin;
}
