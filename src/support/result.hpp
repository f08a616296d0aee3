// A value or a user-readable failure text. The agent's failures are texts that
// travel to log lines and to the page, so the error side is a plain string.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "support/check.hpp"

namespace qmr {

struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.text)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    QMR_CHECK(ok(), "Result::value on a failure");
    return std::get<0>(v_);
  }
  const T& value() const& {
    QMR_CHECK(ok(), "Result::value on a failure");
    return std::get<0>(v_);
  }
  T&& value() && {
    QMR_CHECK(ok(), "Result::value on a failure");
    return std::get<0>(std::move(v_));
  }
  const std::string& error() const {
    QMR_CHECK(!ok(), "Result::error on a success");
    return std::get<1>(v_);
  }

 private:
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : failed_(true), error_(std::move(f.text)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    QMR_CHECK(failed_, "Result::error on a success");
    return error_;
  }

 private:
  bool failed_ = false;
  std::string error_;
};

inline Result<void> success() { return {}; }

}  // namespace qmr
