// Placeholder service until the coordinator is wired in: waits for an interrupt and closes.
#include "portrayer/service.h"

#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>

#include "platform/log.h"
#include "portrayer/cli.h"
#include "portrayer/logging.h"

namespace portrayer {

asio::awaitable<Status> serve(const ServiceArgs& args, SharedProcConfig config) {
    (void)config;
    asio::signal_set interrupts(co_await asio::this_coro::executor, SIGINT, SIGTERM, SIGHUP);
    (void)co_await interrupts.async_wait(asio::use_awaitable);
    PLOG_DEBUG(log_target::app, "got termination signal");
    flush_logging();
    print_application_closed_line(args.verbose);
    co_return Status{};
}

}  // namespace portrayer
