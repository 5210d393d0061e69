#include "platform/service_manager.h"

namespace portrayer::platform {

// The service control manager learns of the service through service_win32 instead.
void notify_service_ready() {}

void notify_service_stopping() {}

bool stream_is_journal(std::FILE*) {
    return false;
}

bool send_to_journal(JournalPriority, std::string_view) {
    return false;
}

}  // namespace portrayer::platform
