// What a Linux service tells its service manager (systemd) besides its exit status: that it is up
// or stopping (the readiness notices of a Type=notify unit), and its log lines with their
// priorities (the journal's own protocol, in place of lines on a captured standard stream).
// Windows has no such manager: the notices do nothing and no stream is the journal.
#pragma once

#include <cstdio>
#include <string_view>

namespace portrayer::platform {

// The syslog priorities the journal filters on (journalctl -p).
enum class JournalPriority { err = 3, warning = 4, info = 6, debug = 7 };

// READY=1: the service does its work now. STOPPING=1: it has begun its ordered stop. Nothing
// happens when no manager waits for them (NOTIFY_SOCKET unset).
void notify_service_ready();
void notify_service_stopping();

// Whether `stream` is connected to the journal: systemd names the stream it gives a service's
// standard output and error in JOURNAL_STREAM ("<device>:<inode>").
bool stream_is_journal(std::FILE* stream);

// Sends `message` to the journal as one entry of `priority`; false when the journal did not take
// it (no journal, or Windows).
bool send_to_journal(JournalPriority priority, std::string_view message);

}  // namespace portrayer::platform
