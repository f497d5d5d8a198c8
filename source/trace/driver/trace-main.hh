// The entry of vorn-trace, shared by the shipped program and the test program that installs
// test models and a tracing step first.
#pragma once

namespace vorn::trace {

int trace_main(int argc, char** argv);

// Whether a tracing step is installed (the shipped program has none).
bool tracing_step_installed();

} // namespace vorn::trace
