// Text generation through the Gemini API's generateContent method: one request per prompt, the API
// key in the request URL's query string.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"
#include "model/config/remote_configs.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model {

class GeminiAdapter final : public LanguageAdapter {
 public:
  static ModelResult<std::unique_ptr<GeminiAdapter>> create(Model model);

  explicit GeminiAdapter(GeminiConfig config) : config_(std::move(config)) {}

  // Only the call's settings count; tools and response formats are refused before anything is sent.
  ModelResult<std::vector<std::string>> perform_batch(std::span<const std::string_view> prompts,
                                                      const InferenceConfig* config) const override;

  // "{url without trailing '/'}/{model}/:generateContent?key={api_key}". It holds the key: never
  // show it (runtime::http::display_url drops the query).
  std::string request_url() const;
  // {"contents", "generationConfig" when not empty, "systemInstruction" when set}.
  json::Value build_request_body(std::string_view prompt, const InferenceConfig& settings) const;
  // candidates[0].content.parts[0].text, else "Failed to parse payload".
  static ModelResult<std::string> parse_gemini_response(const json::Value& response,
                                                        const json::Value& request,
                                                        const std::string& response_text);

 private:
  GeminiConfig config_;
};

}  // namespace ovra::model
