// A second shared object for ecat-eptr-check.cc, built with hidden visibility.
#pragma once

#include "vorn/likely.hh"

#define VORN_HELPER_API __attribute__((visibility("default")))

namespace ecat_helper {

// The marker's address as this shared object sees it.
VORN_HELPER_API const void* marker_address();
// A likely holding an exception, made inside this shared object.
VORN_HELPER_API vorn::likely<int> failed_likely();
// Whether this shared object recognises a likely made elsewhere as holding an exception.
VORN_HELPER_API bool holds_exception(const vorn::likely<int>& l);

} // namespace ecat_helper
