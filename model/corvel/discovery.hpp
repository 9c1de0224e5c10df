// The hosted platform's served models: its model-server clusters listed over HTTP, each turned into
// a record with the provider that can call it and the registry configuration for it.
#pragma once
#include "ovra/cpp_only.hpp"

#include "common/json/error.hpp"
#include "model/error/model_error.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model {

// The base address of the listing when TORVANE_CORVEL_KB_MODEL_SERVER_URL is not set.
inline constexpr std::string_view DEFAULT_CORVEL_MODEL_SERVER_URL = "http://model-server.corvel.svc.cluster.local:7777";

struct ModelServer {
  std::string name;
  // The ingress address with the provider's endpoint path resolved against it, or the ingress
  // address as received when no provider can be determined.
  std::string url;
  std::string model;
  std::vector<std::string> functions;
  bool ready = false;

  // Lists every cluster of the platform (ready or not), in the listing's order. Blocks the caller.
  // An answer whose status is not 2xx is an `Http` error, whatever its body.
  static std::expected<std::vector<ModelServer>, ModelServerError> list_from_corvel();
  static std::expected<std::vector<ModelServer>, ModelServerError> list_from_json(const json::Value& value);
  static std::expected<ModelServer, ModelServerError> from_json(const json::Value& cluster);

  // The registry provider for this server.
  std::expected<std::string, ModelServerError> get_provider() const;
  // {"is_corvel_model":true,"model":…,"url":…}, compact; no credentials.
  std::string get_config() const;
};

// A function tag chooses the provider (two such tags are ambiguous); else the served model's id.
std::expected<std::string, ModelServerError> get_provider_impl(std::string model, std::vector<std::string> functions);

// `reference` resolved against the absolute URL `base` (RFC 3986), in normalised form.
std::expected<std::string, ModelServerError> resolve_url(std::string_view base, std::string_view reference);

}  // namespace ovra::model
