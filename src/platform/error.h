// The one error type of the program: a message and, optionally, the lower-level error it wraps.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace portrayer {

// What a caller may do about an error beyond reporting it.
enum class ErrorKind {
    other,
    // The data ended early: the file is cut short, or still being written.
    cut_short,
    // The file changed since it was read: the step was not taken.
    changed,
};

struct Error {
    std::string message;
    // Debug form, when it differs from the message (operating-system errors: "Os { code: .. }").
    std::string debug_text;
    std::shared_ptr<const Error> cause;
    ErrorKind kind = ErrorKind::other;

    // Plain form: the message.
    const std::string& plain() const { return message; }
    // Debug form: debug_text when set, else the message.
    const std::string& debug() const { return debug_text.empty() ? message : debug_text; }
    // Long form: the message; then, when it wraps errors, a blank line, "Caused by:" and each
    // wrapped message on its own line indented by four spaces, numbered from 0 when there are several.
    std::string long_form() const;
};

inline Error make_error(std::string message) { return Error{std::move(message), {}, nullptr}; }

// Wraps `cause` under a message of our own.
inline Error wrap_error(std::string message, Error cause) {
    return Error{std::move(message), {}, std::make_shared<const Error>(std::move(cause))};
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    Error& error() & { return std::get<1>(v_); }
    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

// Success or an error.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    Error& error() & { return *error_; }
    const Error& error() const& { return *error_; }
    Error&& error() && { return std::move(*error_); }

private:
    std::optional<Error> error_;
};

}  // namespace portrayer
