// Tool calling of llamacpp_generate over its language adapter: each prompt's tools go into the
// generation settings, and the envelope the generation returns is read back into calls. Also the
// tool functions the generation applies: canonical schemas, a forced choice obeyed, and the answer
// of a response format.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"
#include "model/capability/tooled.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::adapter::llamacpp {

class LlamaCppToolCallingAdapter final : public model::TooledLanguageAdapter {
 public:
  explicit LlamaCppToolCallingAdapter(std::unique_ptr<model::LanguageAdapter> inner) : inner_(std::move(inner)) {}
  model::ModelResult<std::vector<model::TooledResponse>> perform_batch(std::span<const model::TooledPrompt> prompts,
                                                                       const model::InferenceConfig* config) const override;

 private:
  std::unique_ptr<model::LanguageAdapter> inner_;
};

// "properties" rebuilt in key order and "required" sorted by text (non-strings first), top level only.
json::Value sort_schema_properties(json::Value schema);

// The envelope's first call exists and, when a name is forced, has that name.
model::ModelResult<void> assert_tool_call_present(std::string_view envelope, std::optional<std::string_view> forced_name);

// The arguments text of the envelope's first call: the structured answer.
model::ModelResult<std::string> unwrap_synthetic_tool_response(std::string_view envelope);

}  // namespace ovra::adapter::llamacpp
