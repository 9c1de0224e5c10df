// Remote embedding adapters built the way the registry builds them: provider name and options
// through the assembler.
#pragma once

#include "model/assembler/model_assembler.hpp"
#include "common/json/text.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovra::testing {

inline std::unique_ptr<model::TextEncoderAdapter> text_encoder(const std::string& provider, const std::string& options) {
  auto adapter = model::ModelAssembler::get_text_encoder_adapter(
      model::Model{"m", provider, json::parse(options).value()});
  if (!adapter) throw std::runtime_error(adapter.error().message());
  return std::move(*adapter);
}

// The texts of a request body's member `key`, a bare string or an array of them.
inline std::vector<std::string> request_texts(const std::string& body, const std::string& key) {
  json::Value input = json::parse(body).value().at(key);
  if (input.is_string()) return {input.get<std::string>()};
  return input.get<std::vector<std::string>>();
}

inline std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

}  // namespace ovra::testing
