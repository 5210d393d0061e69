// The C library's allocator, set up once for a process that decodes one large picture after
// another.
#pragma once

namespace portrayer::platform {

// Lets the freed buffers of one picture be reused by the next instead of going back to the system
// and returning as fresh pages, which the system must fault in and zero again every time (libjpeg's
// coefficient buffers of a progressive photo alone are several MB). Very large blocks still come
// from and go back to the system, and the free memory a heap keeps is capped, so a one-off huge
// picture keeps nothing; the threads share two heaps. glibc: mallopt thresholds and arenas. Elsewhere (Windows) the system's heap is left
// as it is. Call once at start, before other threads exist.
void configure_allocator();

}  // namespace portrayer::platform
