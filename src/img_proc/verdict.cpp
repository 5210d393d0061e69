#include "img_proc/verdict.h"

namespace portrayer::img_proc {
}  // namespace portrayer::img_proc
