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
  // The role that chose the model's URL (the table's owner, or the role behind merged credentials
  // that alone name one) is a superuser: where no egress allow-list is set, only such a model may
  // reach the server's own network (loopback, link-local and private addresses).
  bool superuser_chosen = false;
};

// A configuration mirrored from the hosted platform: an object whose `is_corvel_model` is the boolean
// true. Such a model gets no provider credentials, and synchronisation may delete it.
bool is_mirrored(const json::Value& config);

// Reads the catalogue afresh on every call, on the process's own thread. Errors a caller's input or
// the stored options can cause are values; a server error (a cancel) propagates.
std::expected<RegisteredModel, OVRAError> get_model(std::string_view name);

}  // namespace ovra::model_registry
