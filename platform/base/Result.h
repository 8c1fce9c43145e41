// A value, or the reason there is none: what a call that can fail hands back
// instead of a flag and an out-parameter. Where a status vocabulary of its own
// exists (the audio status codes, the history's numbered errors), that is used
// instead. Below every other platform library, so the property lists and the
// file seam hand it back too; it keeps the foundation namespace its callers name.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace ostrel::foundation {

template <typename T>
class Result {
 public:
  // A success carrying `value`.
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  // A failure with a message for the log and, from a system call, its errno.
  static Result failure(std::string message, int errorNumber = 0) {
    Result r;
    r.error_ = std::move(message);
    r.errorNumber_ = errorNumber;
    return r;
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The value; only on success.
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  T& operator*() & { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }
  // Equal to a value only when it holds that value.
  friend bool operator==(const Result& result, const T& value) { return result.ok() && *result.value_ == value; }
  // The value, or `fallback` on failure.
  T valueOr(T fallback) const& { return value_ ? *value_ : std::move(fallback); }
  // Why there is no value; empty on success.
  const std::string& error() const { return error_; }
  // The errno behind a failure; 0 on success or when none was given.
  int errorNumber() const { return errorNumber_; }

 private:
  Result() = default;
  std::optional<T> value_;
  std::string error_;
  int errorNumber_ = 0;
};

// Success or the reason for a failure, for a call with nothing to hand back.
template <>
class Result<void> {
 public:
  static Result success() { return Result(); }
  static Result failure(std::string message, int errorNumber = 0) {
    Result r;
    r.failed_ = true;
    r.error_ = std::move(message);
    r.errorNumber_ = errorNumber;
    return r;
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // Why it failed; empty on success.
  const std::string& error() const { return error_; }
  int errorNumber() const { return errorNumber_; }

 private:
  Result() = default;
  bool failed_ = false;
  std::string error_;
  int errorNumber_ = 0;
};

// What the exception being handled says, for a log line: its what() text, or
// "unknown exception". Only inside a catch block; the text lives as long as the
// exception being handled.
inline const char* describeCurrentException() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace ostrel::foundation
