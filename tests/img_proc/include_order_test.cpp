// Compiled only: a standard header before the pool's (and so before Asio's) on purpose. Asio's
// allocation functions must be the same whatever came first, or this unit and one that includes
// the pool's header first would pair aligned_alloc with operator delete.
#include <cstddef>

#include "img_proc/pool.h"

#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#error "Asio's allocation functions depend on the include order"
#endif
