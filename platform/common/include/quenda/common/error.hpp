// Error values with a context message and the chain of errors that caused it.
//
// The display text of an error is its own message only; `full()` appends the
// causes ("context: cause: cause of cause"). Errors are cheap to copy: the
// cause chain is shared and immutable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quenda {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string context, Error cause)
      : message_(std::move(context)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The display text: the context message alone.
  const std::string& message() const { return message_; }
  // The error that caused this one, or null.
  const Error* cause() const { return cause_.get(); }
  // The message followed by every cause, separated by ": ".
  std::string full() const {
    std::string out = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
      out += ": ";
      out += c->message();
    }
    return out;
  }
  // Wraps this error as the cause of a new one with `context` as its message.
  Error context(std::string context) const& { return Error(std::move(context), *this); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Either a value or an error: a quenda::Error by default, or a typed error
// where callers need more than a text (the device layer's errors carry a
// kind, since a missing device is retried and other failures are reported).
// A small stand-in for std::expected (C++23).
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing on success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : err_(std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *err_; }
  E&& error() && { return std::move(*err_); }

 private:
  std::optional<E> err_;
};

}  // namespace quenda

// Evaluates `expr` (a Result); on error returns that error from the enclosing
// function, else binds the value to `var`.
#define QUENDA_TRY_CONCAT_INNER(a, b) a##b
#define QUENDA_TRY_CONCAT(a, b) QUENDA_TRY_CONCAT_INNER(a, b)
#define QUENDA_TRY_ASSIGN(var, expr)                         \
  auto QUENDA_TRY_CONCAT(quenda_try_, __LINE__) = (expr);    \
  if (!QUENDA_TRY_CONCAT(quenda_try_, __LINE__).ok())        \
    return QUENDA_TRY_CONCAT(quenda_try_, __LINE__).error(); \
  var = std::move(QUENDA_TRY_CONCAT(quenda_try_, __LINE__)).value()
#define QUENDA_TRY(expr)                                         \
  do {                                                           \
    auto quenda_try_void_ = (expr);                              \
    if (!quenda_try_void_.ok()) return quenda_try_void_.error(); \
  } while (0)
