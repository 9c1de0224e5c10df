// The process's llama.cpp: set up once, on the first model open, and kept until the process ends.
// Every loaded model holds a share of it.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/error/model_error.hpp"

#include <expected>
#include <memory>
#include <string>

namespace ovra::adapter::llamacpp {

struct Backend;

// The backend, set up on first use; a failed set-up is stored and every later call fails with its
// text, without trying again.
std::expected<std::shared_ptr<const Backend>, model::ModelError> backend();

// The loader's last "error loading model: ..." line since the clear, kept while llama.cpp's logs are
// off (empty otherwise); a failed load names it.
void clear_last_error_line();
std::string last_error_line();

}  // namespace ovra::adapter::llamacpp
