/*
 * Reports readiness and stopping to systemd, and writes log messages to the journal as structured
 * fields. stream_is_journal compares the device and inode named in JOURNAL_STREAM with those of an
 * open stream, so a caller can tell whether that stream already leads to the journal.
 */
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include <cinttypes>
#include <cstdlib>
#include <string>

#include "platform/service_manager.h"

namespace portrayer::platform {

void notify_service_ready() {
    (void)sd_notify(0, "READY=1");
}

void notify_service_stopping() {
    (void)sd_notify(0, "STOPPING=1");
}

bool stream_is_journal(std::FILE* stream) {
    const char* named = std::getenv("JOURNAL_STREAM");
    if (named == nullptr || stream == nullptr) return false;
    const int fd = ::fileno(stream);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    uintmax_t device = 0;
    uintmax_t inode = 0;
    char rest = 0;
    // The trailing %c catches extra text: "8:123" converts two values and goes on, "8:123x"
    // converts three and is refused.
    if (std::sscanf(named, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2)
        return false;
    return device == static_cast<uintmax_t>(st.st_dev) &&
           inode == static_cast<uintmax_t>(st.st_ino);
}

bool send_to_journal(JournalPriority priority, std::string_view message) {
    // Fields of any bytes (a file name may hold a line break): the journal keeps them whole.
    std::string message_field = "MESSAGE=";
    message_field.append(message);
    std::string priority_field = "PRIORITY=" + std::to_string(static_cast<int>(priority));
    // The entries only point into the two strings, which must stay unchanged until the send
    // returns.
    const struct iovec fields[] = {
        {message_field.data(), message_field.size()},
        {priority_field.data(), priority_field.size()},
    };
    return sd_journal_sendv(fields, 2) >= 0;
}

}  // namespace portrayer::platform
