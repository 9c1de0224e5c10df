// The registry reader: a model name in, the model's configuration merged over the provider
// credentials that the caller may read out. Every model is read through it before it is called.
#pragma once

#include "error.hpp"
#include "model/config/model.hpp"

#include "pg/postgres.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace ovra::model_registry {

struct RegisteredModel {
  model::Model model;
  Oid oid = InvalidOid;     // the model's table
  std::string credentials;  // the credentials text merged in, "{}" when none was
};

// Reads the catalogue afresh on every call, on the process's own thread. Errors a caller's input or
// the stored options can cause are values; a server error (a cancel) propagates.
std::expected<RegisteredModel, OVRAError> get_model(std::string_view name);

}  // namespace ovra::model_registry
