#include "platform/allocator.h"

namespace portrayer::platform {

// The Windows heap has no such thresholds to set; it keeps its own policy.
void configure_allocator() {}

}  // namespace portrayer::platform
