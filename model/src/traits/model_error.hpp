// The model layer's error. For now only its text and cause; its variants come with the model
// framework.
#pragma once

#include "error/any_error.hpp"
#include "ovra/cpp_only.hpp"

#include <memory>
#include <string>

namespace ovra::model {

class ModelError {
 public:
  explicit ModelError(std::string message, std::shared_ptr<const AnyError> cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  const std::string& message() const noexcept { return message_; }
  // The lower-level error behind it, or null.
  std::shared_ptr<const AnyError> source() const { return cause_; }

 private:
  std::string message_;
  std::shared_ptr<const AnyError> cause_;
};

// The error of discovering the hosted platform's model servers.
class ModelServerError {
 public:
  explicit ModelServerError(std::string message, std::shared_ptr<const AnyError> cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  const std::string& message() const noexcept { return message_; }
  std::shared_ptr<const AnyError> source() const { return cause_; }

 private:
  std::string message_;
  std::shared_ptr<const AnyError> cause_;
};

}  // namespace ovra::model
