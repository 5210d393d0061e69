/*
 * Serves a small HTTP endpoint that reports whether the service is healthy and exports its
 * counters as text metrics. start() resolves the address, starts the libmicrohttpd daemon and then
 * a reaper thread; the daemon's polling thread calls on_connection as connections come and go, and
 * on_request for each request, which builds its answer from the shared atomics at that moment. The
 * daemon's callbacks and the reaper share one State on the heap, where a mutex guards the
 * connection table. stop() must end the daemon before the reaper, and both before State is freed.
 */
#include "status/status.h"

#include <fmt/format.h>
#include <microhttpd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "img_proc/proc_config.h"
#include "platform/socket.h"
#include "platform/wall_clock.h"

namespace portrayer::status {

// Splits at the last colon, so "[::1]:9090" gives host "::1" and port 9090, while a bare
// "::1:9090" leaves the host "::1" and is refused for lacking brackets. The host is only checked
// for its characters here; whether it resolves is found out in start().
Result<ListenAddress> parse_listen_address(std::string_view text) {
    const auto bad = [text](std::string_view why) {
        // The value comes from the configuration file: quoted, so that it cannot fake a line.
        return make_error(fmt::format("invalid status_listen {}: {}", debug_quote(text), why));
    };
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("expected host:port");
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    // The brackets are stripped because the resolver takes the bare address. "[]:80" passes this
    // test with an empty host and is refused just below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return bad("an IPv6 address goes in brackets");
    }
    if (host.empty()) return bad("no host");
    // The colon is allowed because a bracketed IPv6 address still holds its colons at this point;
    // an unbracketed host with one has already been refused.
    for (char c : host) {
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                             (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == ':';
        if (!allowed) return bad("not a host name or address");
    }
    // At most five digits keeps the sum below at 99999 or less, so it cannot overflow before the
    // range check. Leading zeros count as digits: "00080" is port 80, "000080" is refused.
    if (port_text.empty() || port_text.size() > 5) return bad("expected a port from 1 to 65535");
    unsigned port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return bad("expected a port from 1 to 65535");
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return bad("expected a port from 1 to 65535");
    return ListenAddress{std::string(host), static_cast<uint16_t>(port)};
}

// The checks run in a fixed order and the first that fails gives the answer, so a service that is
// stopping says so even when its workers are stuck too. The time is passed in and must be
// wall-clock milliseconds since the Unix epoch, as the activity's timestamps are.
HealthAnswer health_answer(const ServiceHealth& health, const coordinator::Activity& activity,
                           bool workers_answer, int64_t now_unix_ms) {
    // Relaxed loads suffice because each value is judged on its own; the answer is not a
    // consistent snapshot of them all.
    constexpr auto relaxed = std::memory_order_relaxed;
    if (health.stopping.load(relaxed)) return {503, "stopping\n"};
    if (!health.source_folder_watched.load(relaxed)) return {503, "source folder is gone\n"};
    if (!workers_answer) return {503, "workers do not answer\n"};
    const int64_t stuck_ms = std::chrono::milliseconds(stuck_limit).count();
    int64_t longest_ms = 0;
    // A start time of 0 marks a worker with no picture in hand. The longest wait decides: with
    // workers busy for 2000 ms and 9000 ms, 9000 is compared with the limit. Starting from 0 also
    // drops the negative ages that a clock set back would give.
    for (const std::atomic<int64_t>& since : activity.worker_busy_since_unix_ms) {
        const int64_t began = since.load(relaxed);
        if (began != 0) longest_ms = std::max(longest_ms, now_unix_ms - began);
    }
    if (longest_ms > stuck_ms) {
        return {503, fmt::format("an image worker has been on one picture for {} s\n",
                                 longest_ms / 1000)};
    }
    // A turn time of 0 means none has been recorded, so the coordinator is not called stuck before
    // its first turn.
    if (const int64_t turned = activity.coordinator_turn_unix_ms.load(relaxed);
        turned != 0 && now_unix_ms - turned > stuck_ms) {
        return {503, fmt::format("the coordinator has not turned over for {} s\n",
                                 (now_unix_ms - turned) / 1000)};
    }
    // Unlike the time limits, which must be exceeded, this one trips as soon as the count reaches
    // the limit.
    if (const uint64_t failures = activity.commit_failures_in_row.load(relaxed);
        failures >= commit_failures_limit) {
        return {503, fmt::format("crops cannot be put in place: the last {} commits failed\n",
                                 failures)};
    }
    // A clock set back makes the wait look negative: not over the limit, which errs on healthy.
    if (const int64_t since = activity.list_waiting_since_unix_ms.load(relaxed); since != 0) {
        const int64_t waited_ms = now_unix_ms - since;
        if (waited_ms > std::chrono::milliseconds(list_wait_limit).count()) {
            return {503, fmt::format("the processed list has not been written for {} s while "
                                     "crops wait\n",
                                     waited_ms / 1000)};
        }
    }
    return {200, "ok\n"};
}

namespace {

// Appends one metric in the Prometheus text format: its help line, its type line and its value.
// The name and help go in unescaped, so they must hold no line break.
void counter(std::string& out, std::string_view name, std::string_view help, uint64_t value) {
    fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} counter\n{0} {2}\n", name,
                   help, value);
}

// Takes the value as ready text, since gauges here are whole numbers, seconds with three decimals,
// or a plain 1 or 0.
void gauge(std::string& out, std::string_view name, std::string_view help, std::string_view value) {
    fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} gauge\n{0} {2}\n", name,
                   help, value);
}

}  // namespace

std::string render_metrics(const coordinator::Activity& activity, const ServiceHealth& health) {
    constexpr auto relaxed = std::memory_order_relaxed;
    std::string out;
    counter(out, "portrayer_pictures_cropped_total", "Crops written to the destination folder.",
            activity.cropped.load(relaxed));
    counter(out, "portrayer_pictures_no_face_total",
            "Pictures without a usable face, moved to the fails folder.",
            activity.no_face.load(relaxed));
    counter(out, "portrayer_pictures_failed_total", "Pictures whose processing failed.",
            activity.failed.load(relaxed));
    counter(out, "portrayer_pictures_skipped_total",
            "Pictures left alone: their digest is in the processed list.",
            activity.skipped.load(relaxed));
    counter(out, "portrayer_crops_meeting_document_total",
            "Crops in place that meet the configured document's rules.",
            activity.crops_meeting_document.load(relaxed));
    counter(out, "portrayer_crops_failing_document_total",
            "Crops in place that fail the configured document's rules or whose head was not "
            "measured.",
            activity.crops_failing_document.load(relaxed));
    gauge(out, "portrayer_pictures_waiting", "Pictures admitted and not finished yet.",
          fmt::format("{}", activity.waiting.load(relaxed)));

    const std::string_view seconds = "portrayer_picture_seconds";
    fmt::format_to(std::back_inserter(out),
                   "# HELP {0} Time spent on each processed picture.\n# TYPE {0} histogram\n",
                   seconds);
    // The activity counts each picture in one bucket, while the format wants each bucket to
    // include the smaller ones: counts of 3, 2 and 1 are written as 3, 5 and 6.
    uint64_t cumulative = 0;
    for (std::size_t i = 0; i < activity.picture_buckets.size(); ++i) {
        cumulative += activity.picture_buckets[i].load(relaxed);
        // The bucket past the last bound takes everything slower, which the format labels +Inf.
        const std::string bound = i < coordinator::picture_seconds_bounds.size()
                                      ? fmt::format("{}", coordinator::picture_seconds_bounds[i])
                                      : std::string("+Inf");
        fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", seconds, bound,
                       cumulative);
    }
    // The count is the running total rather than a fresh load, so it equals the last bucket even
    // while workers go on counting. The sum is kept in microseconds: 2500000 is written as
    // 2.500000.
    fmt::format_to(std::back_inserter(out), "{0}_sum {1:.6f}\n{0}_count {2}\n", seconds,
                   static_cast<double>(activity.picture_micros_sum.load(relaxed)) / 1e6,
                   cumulative);

    counter(out, "portrayer_list_writes_total", "Processed list writes that reached the disk.",
            activity.list_writes.load(relaxed));
    gauge(out, "portrayer_commit_failures_in_row",
          "Commits (list writes and renames into place) failed since the last that succeeded.",
          fmt::format("{}", activity.commit_failures_in_row.load(relaxed)));
    // Kept in milliseconds and written in seconds: 1500 becomes 1.500, and 0 stays 0.000.
    gauge(
        out, "portrayer_list_waiting_since_timestamp_seconds",
        "Since when crops have waited for a processed list write, in seconds since the Unix "
        "epoch; 0 while none waits.",
        fmt::format("{:.3f}",
                    static_cast<double>(activity.list_waiting_since_unix_ms.load(relaxed)) / 1e3));
    gauge(
        out, "portrayer_last_crop_timestamp_seconds",
        "When the last crop was written, in seconds since the Unix epoch; 0 before the first.",
        fmt::format("{:.3f}", static_cast<double>(activity.last_crop_unix_ms.load(relaxed)) / 1e3));
    gauge(out, "portrayer_source_folder_watched",
          "1 while the source folder is there and watched, 0 while it is gone.",
          health.source_folder_watched.load(relaxed) ? "1" : "0");
    return out;
}

// ---- the server ----------------------------------------------------------------------------

struct StatusServer::State {
    // Read by on_request without the mutex, so it must be set before the daemon starts and left
    // unchanged after.
    StatusSources sources;
    MHD_Daemon* daemon = nullptr;
    uint16_t port = 0;

    // Open connections, when each began and when it last began a request: the reaper cuts those
    // older than the request time limit (a client trickling its request byte by byte is never
    // idle); a new connection past connections_before_eviction cuts the one idle longest. Only the
    // server's threads touch this.
    struct Open {
        platform::SocketHandle socket;
        std::chrono::steady_clock::time_point opened;
        std::chrono::steady_clock::time_point active;
    };
    std::mutex connections_mutex;
    // Filled and emptied by on_connection; a connection cut by the reaper or for room stays listed
    // until the daemon reports its end.
    std::map<MHD_Connection*, Open> connections;
    std::condition_variable reaper_wake;
    // Guarded by connections_mutex, like the table, so that the reaper sees it between its waits.
    bool stopping = false;
    std::thread reaper;

    // Runs on the reaper thread until stop() sets the flag. The lock is held except during the
    // wait, so an entry cannot be erased while its socket is being shut down.
    void reap() {
        std::unique_lock lock(connections_mutex);
        while (!stopping) {
            // Waiting gives up the mutex, which lets on_connection and on_request in. An early or
            // spurious wake-up only means one more pass over the table.
            reaper_wake.wait_for(lock, std::chrono::milliseconds(500));
            const auto now = std::chrono::steady_clock::now();
            for (const auto& [connection, open] : connections) {
                // The server closes the connection once its socket reports the end; the
                // socket stays the server's, so it is never closed twice or reused here.
                if (now - open.opened > request_time_limit) {
                    platform::shut_down_socket(open.socket);
                }
            }
        }
    }
};

namespace {

// Called by the daemon when a connection starts and when it closes. It takes connections_mutex, so
// that mutex must not be held while the daemon is being stopped.
void on_connection(void* cls, MHD_Connection* connection, void** /*socket_context*/,
                   MHD_ConnectionNotificationCode code) {
    auto* state = static_cast<StatusServer::State*>(cls);
    std::lock_guard lock(state->connections_mutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info) {
            const auto now = std::chrono::steady_clock::now();
            if (state->connections.size() >= connections_before_eviction) {
                // With last activity at 5, 2 and 9, the second is cut. The table must not be empty
                // here, which holds as long as connections_before_eviction is above 0.
                auto idlest = state->connections.begin();
                for (auto it = state->connections.begin(); it != state->connections.end(); ++it) {
                    if (it->second.active < idlest->second.active) idlest = it;
                }
                // Closed by the server as it polls; forgotten when it tells us.
                platform::shut_down_socket(idlest->second.socket);
                idlest->second.active = now;  // not chosen twice before it is gone
            }
            // The newcomer is added after the choice, so it is never the one cut to make room for
            // itself.
            state->connections[connection] = {info->connect_fd, now, now};
        }
    } else {
        state->connections.erase(connection);
    }
}

// Returning MHD_NO tells the daemon to close the connection without an answer.
MHD_Result respond(MHD_Connection* connection, unsigned status, std::string_view body,
                   const char* content_type) {
    // The body must be copied: callers pass text that is destroyed when on_request returns, while
    // the daemon may send it later. The cast only satisfies the C signature.
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
    // Health and metrics hold only for the moment of asking, so no cache between may replay them.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // Gives up this function's reference only; a queued response is kept alive by the daemon until
    // it is sent.
    MHD_destroy_response(response);
    return queued;
}

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char* /*version*/, const char* /*upload_data*/,
                      size_t* upload_data_size, void** request_context) {
    auto* state = static_cast<StatusServer::State*>(cls);
    // Answered on the first call, made once the headers are in. A request with a body is not one
    // of ours: refused there, its body never read (the server closes the connection after an
    // answer that leaves a body unread); a later call with body bytes is dropped.
    if (*request_context != nullptr || *upload_data_size != 0) return MHD_NO;
    *request_context = connection;
    {
        // A connection that asks is not idle: the last to be cut for room.
        std::lock_guard lock(state->connections_mutex);
        // The lock is released before the answer is built, so a slow workers_answer does not hold
        // up the reaper.
        if (auto it = state->connections.find(connection); it != state->connections.end()) {
            it->second.active = std::chrono::steady_clock::now();
        }
    }
    // A Content-Length of exactly "0" passes as no body. This comes before the method check, so a
    // POST with a body gets 400 and one without gets 405.
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if ((length && std::string_view(length) != "0") ||
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                    MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
        return respond(connection, MHD_HTTP_BAD_REQUEST, "a request has no body here\n",
                       kTextPlain);
    }
    const std::string_view m(method);
    // HEAD takes the same path as GET; the daemon sends the headers and leaves out the body.
    if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
        return respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", kTextPlain);
    }
    const std::string_view path(url);
    if (path == "/healthz") {
        // With no workers_answer given, the workers count as answering.
        const bool workers = !state->sources.workers_answer || state->sources.workers_answer();
        const HealthAnswer answer = health_answer(*state->sources.health, *state->sources.activity,
                                                  workers, platform::unix_ms_now());
        return respond(connection, static_cast<unsigned>(answer.status), answer.body, kTextPlain);
    }
    if (path == "/metrics") {
        return respond(connection, MHD_HTTP_OK,
                       render_metrics(*state->sources.activity, *state->sources.health),
                       "text/plain; version=0.0.4; charset=utf-8");
    }
    return respond(connection, MHD_HTTP_NOT_FOUND, "not found\n", kTextPlain);
}

}  // namespace

// Everything that can fail with an error is done before the reaper starts, so an early return
// destroys a State that has no running thread.
Result<StatusServer> StatusServer::start(const ListenAddress& address, StatusSources sources) {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    std::error_code ec;
    // The resolve is synchronous, so the io_context never has to run. Only the first address found
    // is listened on, even when a name has several.
    const auto found = resolver.resolve(
        address.host, std::to_string(address.port),
        asio::ip::resolver_base::passive | asio::ip::resolver_base::numeric_service, ec);
    if (ec || found.empty()) {
        return make_error(fmt::format("status endpoint: cannot resolve {}: {}",
                                      debug_quote(address.host), ec.message()));
    }
    const asio::ip::tcp::endpoint endpoint = found.begin()->endpoint();
    const bool ipv6 = endpoint.protocol() == asio::ip::tcp::v6();

    // The daemon and the reaper keep the raw pointer to this State. It stays valid when the
    // StatusServer is moved, because only the unique_ptr changes hands.
    auto state = std::make_unique<State>();
    state->sources = std::move(sources);
    // One thread of the server's own polls every connection; no thread per connection, so a
    // flood costs the pictures nothing but that thread's share of a processor.
    // epoll where there is one: a wake-up costs the same however many connections are open.
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD;
    if (ipv6) flags |= MHD_USE_IPv6;
    // The socket address overrides the port argument. The options travel as C variable arguments,
    // so each value must have exactly the type its option expects, hence the cast of the timeout,
    // and MHD_OPTION_END must close the list.
    state->daemon = MHD_start_daemon(
        flags, address.port, nullptr, nullptr, &on_request, state.get(), MHD_OPTION_SOCK_ADDR,
        endpoint.data(), MHD_OPTION_CONNECTION_LIMIT, connection_limit,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(idle_timeout.count()),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, request_memory_limit, MHD_OPTION_NOTIFY_CONNECTION,
        &on_connection, state.get(), MHD_OPTION_END);
    if (!state->daemon) {
        return make_error(
            fmt::format("status endpoint: cannot listen on {}:{}", address.host, address.port));
    }
    // Asks for the port really bound, which differs from the requested one when that is 0 and the
    // system chooses.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(state->daemon, MHD_DAEMON_INFO_BIND_PORT);
    state->port = info ? info->port : address.port;
    state->reaper = std::thread([s = state.get()] { s->reap(); });
    return StatusServer(std::move(state));
}

StatusServer::StatusServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
StatusServer::StatusServer(StatusServer&&) noexcept = default;
// The server held so far is stopped first: replacing its State directly would destroy a thread
// that is still joinable, which ends the program.
StatusServer& StatusServer::operator=(StatusServer&& other) noexcept {
    if (this != &other) {
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}
StatusServer::~StatusServer() {
    stop();
}

// Gives 0 once the server has been stopped or moved from.
uint16_t StatusServer::port() const {
    return state_ ? state_->port : 0;
}

// Can be called again, or on a moved-from object, and then does nothing. It blocks until both
// threads have ended.
void StatusServer::stop() {
    if (!state_) return;
    if (state_->daemon) {
        // Done without holding connections_mutex, because closing the connections calls
        // on_connection, which takes it; holding it here would deadlock.
        MHD_stop_daemon(state_->daemon);  // closes every connection, joins the polling thread
        state_->daemon = nullptr;
    }
    {
        std::lock_guard lock(state_->connections_mutex);
        // Set under the mutex so that the reaper cannot test the flag, miss the notification and
        // then sleep out its full wait.
        state_->stopping = true;
    }
    state_->reaper_wake.notify_all();
    if (state_->reaper.joinable()) state_->reaper.join();
    // Only now is nothing left that uses the State through its raw pointer.
    state_.reset();
}

}  // namespace portrayer::status
