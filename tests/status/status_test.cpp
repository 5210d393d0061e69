/*
 * Checks a status endpoint in two layers. The first tests call the address parser, the health
 * verdict and the metrics text directly with fixed values, so exact limits and wording can be
 * compared. The later ones start a real server on a loopback port and talk raw HTTP to it through
 * a small client. There the test and the server share the activity and health objects: a test
 * changes a field, asks again and reads the effect in the next answer. The server must have
 * started before its port is asked for.
 */
#include "status/status.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace portrayer::status {
namespace {

using namespace std::chrono_literals;

TEST(ListenAddress, HostAndPortOrWhyNot) {
    struct Case {
        // The input is also the label printed when a row fails. An empty `parsed` means the text
        // must be refused.
        const char* text;
        std::optional<ListenAddress> parsed;
    };
    // The accepted rows keep the port within 1 to 65535 and show that the brackets around an IPv6
    // host are dropped, so "[::1]:1" gives the host "::1". Without brackets "::1:9464" is refused,
    // since its colons leave the split between host and port ambiguous. The eleven-digit port does
    // not fit in 32 bits, so it catches a parser that lets the number wrap into range.
    const std::vector<Case> cases = {
        {"127.0.0.1:9464", ListenAddress{"127.0.0.1", 9464}},
        {"[::1]:1", ListenAddress{"::1", 1}},
        {"localhost:65535", ListenAddress{"localhost", 65535}},
        {"0.0.0.0:9464", ListenAddress{"0.0.0.0", 9464}},
        {"9464", std::nullopt},
        {":9464", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:0", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:99999999999", std::nullopt},
        {"127.0.0.1:94a4", std::nullopt},
        {"::1:9464", std::nullopt},
        {"host name:9464", std::nullopt},
        {"a/b:9464", std::nullopt},
    };
    for (const Case& c : cases) {
        Result<ListenAddress> parsed = parse_listen_address(c.text);
        // This has to stop the test on a mismatch: the comparison below dereferences both values,
        // which is valid only when both are present.
        ASSERT_EQ(parsed.ok(), c.parsed.has_value()) << c.text;
        if (c.parsed) {
            EXPECT_EQ(*parsed, *c.parsed) << c.text;
        }
    }
    // The value is quoted in the error, so that a line break in it cannot fake a log line.
    EXPECT_EQ(parse_listen_address("x\nERROR y").error().message,
              "invalid status_listen \"x\\nERROR y\": expected host:port");
}

TEST(HealthAnswer, OkOrTheFirstReasonInOrder) {
    // A fixed time in Unix milliseconds, passed in as the current time, lets the rows sit exactly
    // on a limit or one millisecond past it.
    constexpr int64_t now = 1766023200000;
    // The defaults describe a healthy service, so a row names only what differs. Designated
    // initializers must follow the order of declaration, so a new field has to be placed where the
    // existing rows still compile. A zero time means that nothing is being timed; taken as a real
    // moment it would be an enormous wait, yet the first row expects 200.
    struct Case {
        bool stopping = false;
        bool folder_gone = false;
        bool workers_stuck = false;
        uint64_t commit_failures = 0;
        int64_t list_waiting_since = 0;
        int64_t worker_busy_since = 0;
        int64_t coordinator_turn = 0;
        HealthAnswer answer;
    };
    // Rows with two faults fix which reason is reported: with the folder gone and the workers
    // stuck, only the folder is named. Waits are cut down to whole seconds, so 60,001 ms is
    // reported as 60 s and 3,599,999 ms as 3599 s.
    const std::vector<Case> cases = {
        {.answer = {200, "ok\n"}},
        {.workers_stuck = true, .answer = {503, "workers do not answer\n"}},
        {.folder_gone = true, .workers_stuck = true, .answer = {503, "source folder is gone\n"}},
        {.stopping = true, .folder_gone = true, .answer = {503, "stopping\n"}},
        // Failing commits: from the limit on, and after the other reasons.
        {.commit_failures = 4, .answer = {200, "ok\n"}},
        {.commit_failures = 5,
         .answer = {503, "crops cannot be put in place: the last 5 commits failed\n"}},
        {.workers_stuck = true, .commit_failures = 9, .answer = {503, "workers do not answer\n"}},
        {.commit_failures = 7,
         .list_waiting_since = now - 600'000,
         .answer = {503, "crops cannot be put in place: the last 7 commits failed\n"}},
        // Crops waiting for the list: over a minute, not at it; a clock set back is no wait.
        {.list_waiting_since = now - 60'000, .answer = {200, "ok\n"}},
        {.list_waiting_since = now - 60'001,
         .answer = {503, "the processed list has not been written for 60 s while crops wait\n"}},
        {.list_waiting_since = now - 3'599'999,
         .answer = {503, "the processed list has not been written for 3599 s while crops wait\n"}},
        {.list_waiting_since = now + 600'000, .answer = {200, "ok\n"}},
        {.stopping = true, .list_waiting_since = 1, .answer = {503, "stopping\n"}},
        // A worker on one picture, or a coordinator that has not turned over, for over two
        // minutes is stuck; a picture of a second, or a turn a second ago, is not.
        {.worker_busy_since = now - 1'000, .coordinator_turn = now - 1'000,
         .answer = {200, "ok\n"}},
        {.worker_busy_since = now - 120'000, .answer = {200, "ok\n"}},
        {.worker_busy_since = now - 121'000,
         .answer = {503, "an image worker has been on one picture for 121 s\n"}},
        {.coordinator_turn = now - 130'000,
         .answer = {503, "the coordinator has not turned over for 130 s\n"}},
        {.folder_gone = true, .worker_busy_since = now - 600'000,
         .answer = {503, "source folder is gone\n"}},
    };
    for (const Case& c : cases) {
        ServiceHealth health;
        health.stopping = c.stopping;
        health.source_folder_watched = !c.folder_gone;
        coordinator::Activity activity;
        activity.commit_failures_in_row = c.commit_failures;
        activity.list_waiting_since_unix_ms = c.list_waiting_since;
        // A slot other than the first is filled, so a check that looked only at slot 0 would miss
        // the busy worker.
        activity.worker_busy_since_unix_ms[3] = c.worker_busy_since;
        activity.coordinator_turn_unix_ms = c.coordinator_turn;
        // The third argument says whether the workers answer, hence the negation of
        // `workers_stuck`.
        EXPECT_EQ(health_answer(health, activity, !c.workers_stuck, now), c.answer)
            << c.answer.body << " failures " << c.commit_failures << " since "
            << c.list_waiting_since;
    }
}

// Matches a whole line, so that "x 2" is not found inside "x 24". The very first line has no line
// break before it and needs the separate test.
bool has_line(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos || text.starts_with(line + "\n");
}

TEST(RenderMetrics, CountersGaugesAndACumulativeHistogram) {
    // Each counter gets a different value, so two metrics swapped in the output would show up.
    coordinator::Activity activity;
    activity.cropped = 24;
    activity.no_face = 3;
    activity.failed = 1;
    activity.skipped = 7;
    activity.list_writes = 5;
    activity.crops_meeting_document = 20;
    activity.crops_failing_document = 4;
    activity.waiting = 2;
    activity.last_crop_unix_ms = 1766023200123;
    activity.commit_failures_in_row = 6;
    activity.list_waiting_since_unix_ms = 1766023100456;
    // The buckets are cumulative: the first two pictures give 2 at 0.05 and still 2 at 0.5, the
    // third makes it 3 from 1 up to 120, and the last is counted only in +Inf, making 4. The sum
    // is 0.03 + 0.05 + 0.7 + 1000 = 1000.78 seconds.
    activity.observe_picture(30ms);   // 0.05
    activity.observe_picture(50ms);   // 0.05 (a bound belongs to its bucket)
    activity.observe_picture(700ms);  // 1
    activity.observe_picture(1000s);  // +Inf
    ServiceHealth health;
    health.source_folder_watched = false;

    const std::string text = render_metrics(activity, health);
    for (const char* line : {
             "# TYPE portrayer_pictures_cropped_total counter",
             "portrayer_pictures_cropped_total 24",
             "portrayer_pictures_no_face_total 3",
             "portrayer_pictures_failed_total 1",
             "portrayer_pictures_skipped_total 7",
             "# TYPE portrayer_crops_meeting_document_total counter",
             "portrayer_crops_meeting_document_total 20",
             "portrayer_crops_failing_document_total 4",
             "# TYPE portrayer_pictures_waiting gauge",
             "portrayer_pictures_waiting 2",
             "# TYPE portrayer_picture_seconds histogram",
             "portrayer_picture_seconds_bucket{le=\"0.05\"} 2",
             "portrayer_picture_seconds_bucket{le=\"0.5\"} 2",
             "portrayer_picture_seconds_bucket{le=\"1\"} 3",
             "portrayer_picture_seconds_bucket{le=\"120\"} 3",
             "portrayer_picture_seconds_bucket{le=\"+Inf\"} 4",
             "portrayer_picture_seconds_sum 1000.780000",
             "portrayer_picture_seconds_count 4",
             "portrayer_list_writes_total 5",
             "portrayer_last_crop_timestamp_seconds 1766023200.123",
             "# TYPE portrayer_commit_failures_in_row gauge",
             "portrayer_commit_failures_in_row 6",
             "portrayer_list_waiting_since_timestamp_seconds 1766023100.456",
             "portrayer_source_folder_watched 0",
         }) {
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
    }
    // Every sample line is a metric name, optional labels and a number; each family has its help
    // and type first.
    EXPECT_TRUE(text.ends_with("\n"));
    // The first mention of the name must be the one in its help line, 7 characters in, which is
    // the length of "# HELP ". A sample or type line placed earlier would move the first match.
    EXPECT_EQ(text.find("portrayer_pictures_cropped_total"),
              text.find("# HELP portrayer_pictures_cropped_total") + 7);
}

// ---- the server over loopback --------------------------------------------------------------

// A client over loopback, on Asio's sockets (the same test on POSIX and Windows).
struct Client {
    asio::io_context io;
    asio::ip::tcp::socket socket{io};

    bool connect(uint16_t port) {
        std::error_code ec;
        socket.connect({asio::ip::address_v4::loopback(), port}, ec);
        return !ec;
    }

    void send(const std::string& bytes) {
        std::error_code ec;  // the server may close while a refused request is still sent
        asio::write(socket, asio::buffer(bytes), ec);
    }

    // Everything the server sends until it closes the connection (or a minute has passed); other
    // work queued on `io` (a trickling sender) runs meanwhile.
    std::string read_to_end() {
        std::string text;
        std::array<char, 4096> buffer;
        // Held in a named std::function so that the completion handler can start the next read.
        // The handlers refer to locals of this call, so `io` must not be run again after it
        // returns.
        std::function<void()> read = [&] {
            socket.async_read_some(asio::buffer(buffer), [&](std::error_code ec, std::size_t n) {
                if (ec) {
                    // End of stream arrives here as an error too. Stopping is needed because a
                    // sender's timer may still be pending on `io` and would keep `run_for` going
                    // after the connection has closed.
                    io.stop();
                    return;
                }
                // The bytes are copied out before the next read is started, as that read reuses
                // the same buffer.
                text.append(buffer.data(), n);
                read();
            });
        };
        read();
        io.run_for(60s);
        socket.close();
        return text;
    }
};

std::string ask(uint16_t port, const std::string& request) {
    Client client;
    if (!client.connect(port)) return "connect failed";
    client.send(request);
    return client.read_to_end();
}

// Asks the server to close after answering, because `read_to_end` recognises the end of an answer
// only by the close.
std::string get(uint16_t port, const std::string& path) {
    return ask(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

// With no line break in the answer, `find` gives npos and the whole text comes back, so an empty
// or broken answer shows up in the failed comparison.
std::string status_line(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// The server's callback reads `workers` through `this`, so the object must stay where it is.
// `server` is declared last and is therefore destroyed first, while the flag and the shared state
// still exist.
struct ServerRun {
    std::shared_ptr<coordinator::Activity> activity = std::make_shared<coordinator::Activity>();
    std::shared_ptr<ServiceHealth> health = std::make_shared<ServiceHealth>();
    std::atomic<bool> workers{true};
    std::optional<StatusServer> server;

    ServerRun() {
        // Port 0 lets the system pick a free port, so runs do not collide; `port()` then gives the
        // real one.
        Result<StatusServer> started = StatusServer::start(
            ListenAddress{"127.0.0.1", 0}, {activity, health, [this] { return workers.load(); }});
        // An ASSERT cannot be used in a constructor because it returns from the function. Each
        // test therefore asserts `run.server` itself before calling `port()`, which dereferences
        // it.
        EXPECT_TRUE(started.ok()) << started.error().message;
        if (started) server.emplace(std::move(*started));
    }
    uint16_t port() const { return server->port(); }
};

TEST(StatusServer, AnswersHealthAndMetricsAndRefusesTheRest) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    run.activity->cropped = 3;

    std::string answer = get(run.port(), "/healthz");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_TRUE(answer.ends_with("\r\n\r\nok\n")) << answer;

    run.workers = false;
    EXPECT_EQ(status_line(get(run.port(), "/healthz")), "HTTP/1.1 503 Service Unavailable");
    run.workers = true;
    run.health->source_folder_watched = false;
    answer = get(run.port(), "/healthz");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
    EXPECT_TRUE(answer.ends_with("source folder is gone\n")) << answer;
    run.health->source_folder_watched = true;
    EXPECT_EQ(status_line(get(run.port(), "/healthz")), "HTTP/1.1 200 OK");
    // The server's clock is the wall clock in Unix milliseconds, as the coordinator stamps it.
    const int64_t unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    // Ten seconds is within the one-minute limit and ten minutes is beyond it. A server counting
    // in other units or from another epoch would get one of the two wrong.
    run.activity->list_waiting_since_unix_ms = unix_ms - 10'000;
    EXPECT_EQ(status_line(get(run.port(), "/healthz")), "HTTP/1.1 200 OK");
    run.activity->list_waiting_since_unix_ms = unix_ms - 600'000;
    answer = get(run.port(), "/healthz");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
    // Only the leading 6 is compared, since the time spent on the requests may turn 600 s into 601
    // s.
    EXPECT_NE(answer.find("\r\n\r\nthe processed list has not been written for 6"),
              std::string::npos)
        << answer;
    run.activity->list_waiting_since_unix_ms = 0;

    answer = get(run.port(), "/metrics");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    EXPECT_NE(answer.find("\nportrayer_pictures_cropped_total 3\n"), std::string::npos);

    EXPECT_EQ(status_line(get(run.port(), "/")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(status_line(get(run.port(), "/metrics/../healthz%00")), "HTTP/1.1 404 Not Found");
    // Sent without "Connection: close", so `ask` returns before its minute is up only if the
    // server closes the connection after refusing.
    EXPECT_EQ(status_line(ask(run.port(), "DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n")),
              "HTTP/1.1 405 Method Not Allowed");
    // A body is refused before it is read.
    EXPECT_EQ(status_line(ask(run.port(),
                              "GET /metrics HTTP/1.1\r\nHost: x\r\n"
                              "Content-Length: 5\r\n\r\nhello")),
              "HTTP/1.1 400 Bad Request");
}

TEST(StatusServer, OversizedGarbageAndSlowRequestsAreDroppedAndItStillAnswers) {
    ServerRun run;
    ASSERT_TRUE(run.server);

    // Headers far over the limit: refused, not buffered.
    const std::string big =
        "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
    EXPECT_FALSE(ask(run.port(), big).starts_with("HTTP/1.1 200"));
    // Binary garbage.
    std::string garbage(3000, '\0');
    // 131 is odd, so the products run through all 256 byte values before repeating, starting 0,
    // 131, 6. The bytes are the same on every run, which keeps a failure repeatable.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131) % 256);
    EXPECT_FALSE(ask(run.port(), garbage).starts_with("HTTP/1.1 200"));

    // A client that sends its request a byte at a time and never finishes is cut off although it
    // is never idle.
    Client slow;
    ASSERT_TRUE(slow.connect(run.port()));
    const std::string request = "GET /metrics HTTP/1.1\r\nX-Slow: ";
    asio::steady_timer pause(slow.io);
    std::size_t sent = 0;
    // Sends the 31 bytes of the request start, then 'a' to lengthen the header value, without ever
    // sending the blank line that ends the headers. At two bytes a second, 120 bytes last about a
    // minute. The timer belongs to the client's own `io`, so after the first byte the rest are
    // sent while `read_to_end` runs it.
    std::function<void()> trickle = [&] {
        if (sent == 120) return;
        slow.send(std::string(1, sent < request.size() ? request[sent] : 'a'));
        ++sent;
        pause.expires_after(500ms);
        pause.async_wait([&](std::error_code ec) {
            if (!ec) trickle();
        });
    };
    trickle();
    const auto trickle_start = std::chrono::steady_clock::now();
    const std::string slow_answer = slow.read_to_end();
    // Cut by the request time limit, not by this side's minute.
    EXPECT_LT(std::chrono::steady_clock::now() - trickle_start, request_time_limit + 10s);
    EXPECT_FALSE(slow_answer.starts_with("HTTP/1.1 200"));

    // Many idle connections held from this one address, far beyond the limit: the oldest idle
    // ones make room, and a probe from the same address is answered, each time.
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> held;
    for (unsigned i = 0; i < 5 * connections_before_eviction; ++i) {
        asio::ip::tcp::socket socket(io);
        std::error_code ec;
        socket.connect({asio::ip::address_v4::loopback(), run.port()}, ec);
        // Moving the socket into `held` keeps the connection open; otherwise it would close at the
        // end of each turn of the loop.
        if (!ec) held.push_back(std::move(socket));
    }
    for (int probe = 0; probe < 5; ++probe) {
        EXPECT_EQ(status_line(get(run.port(), "/healthz")), "HTTP/1.1 200 OK") << probe;
    }
    held.clear();
}

TEST(StatusServer, APortInUseIsAnError) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    // The first server still holds the port, so the failure must come back in the Result, with the
    // address in its message.
    Result<StatusServer> second =
        StatusServer::start(ListenAddress{"127.0.0.1", run.port()}, {run.activity, run.health, {}});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message,
              "status endpoint: cannot listen on 127.0.0.1:" + std::to_string(run.port()));
}

}  // namespace
}  // namespace portrayer::status
