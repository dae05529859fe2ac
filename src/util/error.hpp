// Errors are values: a message, possibly wrapping a cause as "context: cause".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vg {

struct Error {
    std::string msg;
};

// Wraps a cause under a context text, the way every subsystem reports failures.
inline Error wrapError(std::string_view context, const Error& cause) {
    std::string m(context);
    m += ": ";
    m += cause.msg;
    return Error{std::move(m)};
}

// Either success or an Error.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error e) : err_(std::move(e)) {}  // NOLINT: implicit on purpose, `return Error{...}`
    static Status ok() { return Status(); }
    bool isOk() const { return !err_.has_value(); }
    explicit operator bool() const { return isOk(); }
    const Error& error() const { return *err_; }
    const std::string& message() const { return err_->msg; }

private:
    std::optional<Error> err_;
};

// Either a value or an Error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::move(v)) {}       // NOLINT
    Result(Error e) : v_(std::move(e)) {}   // NOLINT
    bool isOk() const { return v_.index() == 0; }
    explicit operator bool() const { return isOk(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }
    const std::string& message() const { return std::get<1>(v_).msg; }
    Status status() const { return isOk() ? Status() : Status(error()); }

private:
    std::variant<T, Error> v_;
};

}  // namespace vg
