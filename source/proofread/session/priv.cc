/*
 * Ties the private part to its window; construction starts no work.
 */
#include "proofread/session/priv.hh"

namespace vorn::proofread {

Window::PRIV::PRIV(Window* w) : _window(w) {}

Window::PRIV::~PRIV() = default;

} // namespace vorn::proofread
