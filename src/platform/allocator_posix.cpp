#include "platform/allocator.h"

#include <cstdlib>  // defines __GLIBC__ with the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace portrayer::platform {

#if defined(__GLIBC__)
void configure_allocator() {
    // With glibc's defaults the decoder's buffers went back to the system after nearly every
    // picture. Now blocks below 16 MiB come from the heap and go back to it when freed: those of
    // photos up to about 5 MP. Larger blocks stay mapped on their own and are unmapped when freed;
    // in the heap they would raise the peak of a 12 MP picture by its largest coefficient buffer.
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    // Free memory at the top of a heap goes back to the system only beyond 32 MiB, so one picture's
    // buffers wait there for the next picture's. (Setting the threshold above turns off glibc's
    // own adjustment of both.)
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
    // Two heaps, not one per thread: every scheduler and blocking thread reads source files, and
    // each heap kept its own freed sources and trim reserve (2 workers on 12 MP photos peaked at
    // 435 MB with 232 MB in use; with two heaps 282 MB, at the same speed).
    mallopt(M_ARENA_MAX, 2);
}
#else
void configure_allocator() {}
#endif

}  // namespace portrayer::platform
