// The generic error: a message with an optional chain of causes. Other error types give their
// cause (`source`) as one of these.
#pragma once

#include "ovra/cpp_only.hpp"

#include <memory>
#include <string>

namespace ovra {

class AnyError {
 public:
  explicit AnyError(std::string message, std::shared_ptr<const AnyError> cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  // Only the outermost message; the causes are not part of it.
  const std::string& message() const noexcept { return message_; }
  // The cause, or null.
  std::shared_ptr<const AnyError> source() const { return cause_; }

  // A new error whose cause is this one.
  AnyError context(std::string outer) const& { return AnyError(std::move(outer), std::make_shared<const AnyError>(*this)); }

 private:
  std::string message_;
  std::shared_ptr<const AnyError> cause_;
};

}  // namespace ovra
