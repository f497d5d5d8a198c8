// vorn-trace: the tracing robot, the SWC import and the other repository modes, offline tracing
// of one cube file, and the two training modes.
#include "driver/trace-main.hh"

int main(int argc, char** argv)
{
    return vorn::trace::trace_main(argc, argv);
}
