#include "runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include "platform/log.h"

namespace portrayer::runtime {

namespace {

std::atomic<Runtime*> current_runtime{nullptr};

std::size_t hardware_threads() {
    return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t worker_count(const RuntimeOptions& options) {
    return options.worker_threads > 0 ? options.worker_threads : hardware_threads();
}

std::size_t blocking_count(const RuntimeOptions& options) {
    return options.blocking_threads > 0 ? options.blocking_threads
                                        : std::max<std::size_t>(8, 2 * hardware_threads());
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : scheduler_(static_cast<int>(worker_count(options))),
      keep_running_(scheduler_.get_executor()),
      blocking_thread_count_(blocking_count(options)),
      blocking_(blocking_thread_count_) {
    const std::size_t n = worker_count(options);
    workers_.reserve(n);
    try {
        for (std::size_t i = 0; i < n; ++i) {
            workers_.emplace_back([this] { run_worker(); });
        }
    } catch (...) {
        keep_running_.reset();
        scheduler_.stop();
        for (auto& t : workers_) {
            t.join();
        }
        blocking_.stop();
        blocking_.join();
        throw;
    }
    Runtime* none = nullptr;
    current_runtime.compare_exchange_strong(none, this);
}

Result<std::unique_ptr<Runtime>> Runtime::build(RuntimeOptions options) {
    try {
        return std::make_unique<Runtime>(options);
    } catch (const std::system_error& e) {
        return make_error(e.what());
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
}

Runtime::~Runtime() {
    Runtime* self = this;
    current_runtime.compare_exchange_strong(self, nullptr);

    keep_running_.reset();
    scheduler_.stop();
    for (auto& t : workers_) {
        t.join();
    }
    blocking_.stop();
    blocking_.join();
    // Members go in reverse order: the blocking pool's unstarted calls first, then the scheduler's
    // queued handlers, which abandons (destroys) the suspended tasks they would have resumed.
}

asio::any_io_executor Runtime::executor() {
    return scheduler_.get_executor();
}

asio::any_io_executor Runtime::blocking_executor() {
    return blocking_.get_executor();
}

bool Runtime::on_scheduler_thread() const {
    return keep_running_.get_executor().running_in_this_thread();
}

void Runtime::run_worker() {
    // A plain handler that throws leaves run(); log it and go back to work. (Coroutines never get
    // here: spawn() reports their exceptions to the joiner, asio::detached drops them.)
    for (;;) {
        try {
            scheduler_.run();
            return;
        } catch (const std::exception& e) {
            PLOG_ERROR(log_target::app, "runtime: a handler threw: {}", e.what());
        } catch (...) {
            PLOG_ERROR(log_target::app, "runtime: a handler threw an unknown exception");
        }
    }
}

Runtime* current() {
    return current_runtime.load();
}

}  // namespace portrayer::runtime
