// The status endpoint: a small HTTP server, on only when the configuration's `status_listen` asks
// for it, answering "/healthz" for an orchestrator's probe and "/metrics" (Prometheus's text
// format) for a monitoring system. It reads the counters the service keeps anyway
// (coordinator::Activity) and the service's own state (ServiceHealth); it takes no lock the
// picture path takes, and nothing a request carries reaches a file or the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "coordinator/activity.h"
#include "platform/error.h"

namespace portrayer::status {

// "127.0.0.1:9464", "[::1]:9464", "localhost:9464", "0.0.0.0:9464": a host and a port (1-65535).
struct ListenAddress {
    std::string host;  // without the brackets of an IPv6 address
    uint16_t port = 0;
    bool operator==(const ListenAddress&) const = default;
};
Result<ListenAddress> parse_listen_address(std::string_view text);

// What the service tells the endpoint about itself.
struct ServiceHealth {
    std::atomic<bool> source_folder_watched{true};
    std::atomic<bool> stopping{false};
};

struct HealthAnswer {
    int status = 200;
    std::string body;  // one line
    bool operator==(const HealthAnswer&) const = default;
};
// Commits failing one after another this many times make the service unhealthy: a full or
// read-only destination leaves it running but putting nothing in place.
inline constexpr uint64_t commit_failures_limit = 5;
// Crops waiting longer than this for a processed list write make it unhealthy too: a paced
// write comes within seconds, so this long means the writes fail.
inline constexpr std::chrono::seconds list_wait_limit{60};
// An image worker on one picture, or a coordinator that has not turned over, for longer than
// this is stuck: the slowest picture the decoders take (a picture at the pixel limit, with the
// costliest colour profile allowed) is done in well under a minute.
inline constexpr std::chrono::seconds stuck_limit{120};

// 200 "ok" while the folder is watched, the workers answer and commits succeed; otherwise 503
// and the reason. `now_unix_ms`: the wall clock, as Activity's timestamps count it.
HealthAnswer health_answer(const ServiceHealth& health, const coordinator::Activity& activity,
                           bool workers_answer, int64_t now_unix_ms);

// The metrics in Prometheus's text exposition format (version 0.0.4).
std::string render_metrics(const coordinator::Activity& activity, const ServiceHealth& health);

// Limits of the server: a request's headers larger than this are refused, a connection idle this
// long is closed, and one open longer than the request time limit is cut, whatever it sends.
inline constexpr std::size_t request_memory_limit = 8 * 1024;
inline constexpr std::chrono::seconds idle_timeout{3};
inline constexpr std::chrono::seconds request_time_limit{5};
// Past this many open connections each new one makes room by cutting the one that has been idle
// longest (open without a request, or since its last one): a health probe gets in while hundreds
// of idle or slow connections are held, from one address too (behind a published container port
// every client is the same address), which a limit per address would refuse.
inline constexpr unsigned connections_before_eviction = 56;
// The server's own limit, above which it refuses connections as they come: well above the
// eviction's, since a cut connection counts until the server has polled it closed, and a burst
// of hundreds would otherwise be refused together with the probe among them.
inline constexpr unsigned connection_limit = 512;

struct StatusSources {
    std::shared_ptr<const coordinator::Activity> activity;
    std::shared_ptr<const ServiceHealth> health;
    // Whether the service's workers answer; called on the server's thread for each "/healthz"
    // (may wait a little). Empty: they always do.
    std::function<bool()> workers_answer;
};

class StatusServer {
public:
    // Listens on `address` and serves from a thread of the server's own. Errors: the address does
    // not resolve, or the port cannot be listened on.
    static Result<StatusServer> start(const ListenAddress& address, StatusSources sources);

    StatusServer(StatusServer&&) noexcept;
    StatusServer& operator=(StatusServer&&) noexcept;
    ~StatusServer();

    // The port it listens on (the one asked for, or the one the system chose for port 0).
    uint16_t port() const;
    // Closes the listening socket and every connection; idempotent.
    void stop();

    struct State;

private:
    explicit StatusServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace portrayer::status
