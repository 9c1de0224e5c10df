/*
 * Produces text replies with a GGUF model, one prompt at a time. perform settles the sampling
 * values, lets route_tools decide whether tools or a response format apply, and builds the prompt
 * from the plain template or the tool format's handler. generate then decodes it and samples in a
 * context of its own, and perform turns the bytes into UTF-8 text and, where tools apply, into a
 * checked envelope. Calls on one adapter share the detected tool format, which is kept under a
 * lock.
 */
#include "model/adapter/llamacpp/generate.hpp"

#include "common/json/text.hpp"
#include "common/text/utf8.hpp"
#include "model/adapter/llamacpp/context.hpp"
#include "model/adapter/llamacpp/error.hpp"
#include "model/adapter/llamacpp/llama_api.hpp"
#include "model/adapter/llamacpp/tool_calling.hpp"
#include "runtime/host/hooks.hpp"
#include "model/tensor/ggml_runtime.hpp"

#include <algorithm>
#include <format>
#include <limits>
#include <set>
#include <unordered_set>

namespace ovra::adapter::llamacpp {

using model::InferenceConfig;
using model::ModelError;
using model::ModelResult;
using model::ToolDef;

namespace {

// The largest 32-bit value, used both as the upper bound for a given seed and as the seed when
// none is given; llama.cpp takes it as a request for a random one.
constexpr std::uint64_t random_seed = 4294967295u;

ModelError fail(std::string text) { return ModelError::any(std::move(text)); }

// Compares ASCII ranges directly, so the locale has no say. "get_weather-2" passes; "2fast" and
// "-x" fail on their first character, and so does an empty name.
bool valid_tool_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::ranges::all_of(name.substr(1), [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '-'; });
}

// Expresses a response format as a tool call: the schema becomes the parameters of a made-up tool
// "extract" that the model must call, and perform later unwraps that call. The caller must have
// checked that response_format is set.
ModelResult<std::optional<ToolRouting>> route_response_format(const InferenceConfig& s) {
  if (s.tools || s.tool_choice) return std::unexpected(fail("response_format is mutually exclusive with tools and tool_choice"));
  const json::Value& rf = *s.response_format;
  const auto type = rf.is_object() ? rf.find("type") : rf.end();
  // The tests run in this order so that get_ref is reached only for a string.
  if (!rf.is_object() || type == rf.end() || !type->is_string() || type->get_ref<const std::string&>() != "json_schema")
    return std::unexpected(fail("response_format.type must be \"json_schema\""));
  const auto js = rf.find("json_schema");
  const auto schema = js != rf.end() && js->is_object() ? js->find("schema") : rf.end();
  // When js is missing or no object, schema holds an end iterator of rf; the first two tests keep
  // it from being compared with an iterator of another container.
  if (js == rf.end() || !js->is_object() || schema == js->end())
    return std::unexpected(fail("response_format.json_schema.schema is required"));
  if (!schema->is_object()) return std::unexpected(fail("response_format.json_schema.schema must be a JSON object"));
  ToolDef extract{"function", {"extract", "Return the extracted structured data.", sort_schema_properties(*schema)}};
  return ToolRouting{{std::move(extract)}, "extract", true};
}

// Prompt bytes for llama.cpp's C strings: a NUL would cut them short.
ModelResult<void> no_nul(std::string_view text, std::string_view role) {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(LlamaCppError::tokenization(
        std::format("failed to build {} chat message: nul byte found in provided data at position: {}", role,
                    text.find('\0'))));
  return {};
}

// llama.cpp returns the full length even when the buffer is too small, so a second try with that
// length fits: a prompt of 3000 bytes fails to fit 1024, then fills a buffer of exactly 3000. The
// flag true ends the prompt with the opening of the assistant's turn.
ModelResult<std::string> apply_template(const char* tmpl, std::span<const llama_chat_message> messages) {
  std::string buffer(1024, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::int32_t n = llama().chat_apply_template(tmpl, messages.data(), messages.size(), true, buffer.data(),
                                                       static_cast<std::int32_t>(buffer.size()));
    if (n < 0)
      return std::unexpected(LlamaCppError::tokenization(
          std::format("apply_chat_template failed: template not supported by llama.cpp (returned {})", n)));
    if (static_cast<std::size_t>(n) <= buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.assign(static_cast<std::size_t>(n), '\0');
  }
  return std::unexpected(LlamaCppError::tokenization("apply_chat_template failed: the result kept growing"));
}

// The plain prompt: the configured or the embedded template over the system and user messages.
ModelResult<std::string> plain_prompt(const LlamaCppGenerateAdapter& adapter, const llama_model& model,
                                      std::string_view prompt, const InferenceConfig& s) {
  const char* tmpl = nullptr;
  if (const auto& configured = adapter.config().chat_template) {
    // The template is passed as a C string, which a NUL would end early.
    if (const auto at = configured->find('\0'); at != std::string::npos)
      return std::unexpected(LlamaCppError::model_load(std::format(
          "invalid chat_template override (must be a built-in name like \"chatml\" or a valid Jinja template string): "
          "nul byte found in provided data at position: {}",
          at)));
    tmpl = configured->c_str();
  } else {
    tmpl = llama().model_chat_template(&model, nullptr);
    if (!tmpl)
      return std::unexpected(LlamaCppError::model_load(
          "model has no usable chat template: the GGUF has no tokenizer.chat_template"));
  }
  // The messages hold bare pointers, so the system prompt and the user copy below must live until
  // apply_template returns.
  std::vector<llama_chat_message> messages;
  if (s.system_prompt) {
    if (auto ok = no_nul(*s.system_prompt, "system"); !ok) return std::unexpected(std::move(ok.error()));
    messages.push_back({"system", s.system_prompt->c_str()});
  }
  if (auto ok = no_nul(prompt, "user"); !ok) return std::unexpected(std::move(ok.error()));
  // A string_view need not end in a NUL, so the prompt is copied to get a C string.
  const std::string user(prompt);
  messages.push_back({"user", user.c_str()});
  return apply_template(tmpl, messages);
}

// Builds the tool list that the format handler writes into the prompt, each entry as {"function":
// {"name", "description", "parameters"}, "type"}. A tool without a description gets no such key
// rather than a null.
json::Value tools_value(const ToolRouting& routing) {
  json::Value list = json::Value::array();
  for (const auto& tool : routing.tools) {
    json::Value function = json::Value::object();
    function["name"] = tool.function.name;
    if (tool.function.description) function["description"] = *tool.function.description;
    function["parameters"] = tool.function.parameters;
    list.push_back(json::Value{{"function", std::move(function)}, {"type", tool.kind}});
  }
  return list;
}

struct SamplerFree {
  void operator()(llama_sampler* s) const noexcept { llama().sampler_free(s); }
};
// Frees the arrays inside the batch but not the struct itself, which is a local variable of
// generate.
struct BatchFree {
  void operator()(llama_batch* b) const noexcept { llama().batch_free(*b); }
};

// Appends one token to sequence 0. It does not check for room: the caller must have made the batch
// large enough.
void put(llama_batch& batch, llama_token token, llama_pos pos, bool logits) {
  const std::int32_t i = batch.n_tokens++;
  batch.token[i] = token;
  batch.pos[i] = pos;
  batch.n_seq_id[i] = 1;
  batch.seq_id[i][0] = 0;
  batch.logits[i] = logits ? 1 : 0;
}

// One token's text; special tokens as text only when preserved.
std::string piece(const llama_vocab* vocab, llama_token token, bool special) {
  // A negative result is the size needed, so -100 leads to a second try with 100 bytes.
  std::string buffer(64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::int32_t n = llama().token_to_piece(vocab, token, buffer.data(), static_cast<std::int32_t>(buffer.size()),
                                                  0, special);
    if (n >= 0) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    // The smallest int32 is not taken as a size; the token then yields empty text.
    if (n == std::numeric_limits<std::int32_t>::min()) break;
    buffer.assign(static_cast<std::size_t>(-static_cast<std::int64_t>(n)), '\0');
  }
  return {};
}

// The settings of one call with every default filled in, so generate has no unset value to handle.
// max_tokens is a wish, which generate lowers to the room left in the context.
struct Sampling {
  double temperature;
  double top_p;
  std::uint64_t max_tokens;
  float repeat_penalty;
  std::int32_t repeat_last_n;
  std::uint32_t seed;
};

// The reply bytes of one prompt from the model.
ModelResult<std::string> generate(const LlamaCppGenerateAdapter& adapter, const llama_model& model,
                                  const std::string& prompt_text, const Sampling& sampling,
                                  const ChatFormatHandler* format) {
  const std::uint32_t n_ctx = adapter.config().n_ctx;
  const std::int32_t trained = llama().model_n_ctx_train(&model);
  if (auto ok = check_n_ctx(n_ctx, static_cast<std::uint32_t>(std::max(trained, 0))); !ok)
    return std::unexpected(std::move(ok.error()));
  // Threads that llama.cpp and ggml start inherit this thread's mask; the server's signals must
  // keep reaching its own thread only.
  model::tensor::AllSignalsBlocked block;
  const llama_vocab* vocab = llama().model_get_vocab(&model);
  auto tokens = tokenize(vocab, prompt_text, n_ctx);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  // A prompt that exactly fills the context is refused as well, since no position would be left
  // for a reply. This also keeps the subtraction below from reaching zero or wrapping.
  if (tokens->count >= n_ctx) return std::unexpected(LlamaCppError::prompt_too_long(tokens->count, n_ctx));
  // With n_ctx 4096 and 512 tokens wanted, a prompt of 3800 leaves a budget of 296 and one of 100
  // gets all 512, for which a context of 612 positions is enough.
  const std::uint64_t budget = std::min<std::uint64_t>(n_ctx - tokens->count, sampling.max_tokens);

  // The context holds only the positions this call can reach (at most n_ctx): its cache is
  // allocated and freed per call, and a reply cannot outgrow prompt + budget anyway. Masked
  // positions add nothing to attention, so the tokens are those of a full n_ctx context. Never 0,
  // which llama.cpp would read as the model's whole trained length.
  const auto used =
      static_cast<std::uint32_t>(std::clamp<std::uint64_t>(tokens->count + budget, 1, n_ctx));
  std::unique_ptr<llama_context, ContextFree> ctx(
      llama().init_from_model(const_cast<llama_model*>(&model), base_context_params(used)));
  if (!ctx) return std::unexpected(LlamaCppError::context_create(n_ctx, "null result from llama cpp"));

  // Sized for the whole prompt, which goes through in one decode; the loop below reuses the batch
  // for one token at a time.
  llama_batch raw = llama().batch_init(static_cast<std::int32_t>(std::min<std::uint32_t>(used, INT32_MAX)), 0, 1);
  std::unique_ptr<llama_batch, BatchFree> batch(&raw);
  // Only the last prompt token asks for logits, as the first reply token is sampled from them
  // alone.
  for (std::size_t i = 0; i < tokens->ids.size(); ++i)
    put(raw, tokens->ids[i], static_cast<llama_pos>(i), i + 1 == tokens->ids.size());
  if (const std::int32_t rc = llama().decode(ctx.get(), raw); rc != 0)
    return std::unexpected(LlamaCppError::context_create(n_ctx, std::format("prompt decode failed: {}", decode_failure(rc))));

  // The chain owns the samplers added to it, so freeing the chain frees them too.
  std::unique_ptr<llama_sampler, SamplerFree> chain(llama().sampler_chain_init(llama_sampler_chain_params{.no_perf = false}));
  const auto temperature = static_cast<float>(sampling.temperature);
  // At 0 or below the likeliest token is always taken, so the penalties, top_p and the seed have
  // no effect.
  if (temperature <= 0.0f) {
    llama().sampler_chain_add(chain.get(), llama().sampler_init_greedy());
  } else {
    // Samplers run in the order they are added: penalties change the raw logits, the temperature
    // scales them, top_p cuts the tail of the scaled distribution, and the last one draws the
    // token. Another order would give other replies for the same settings.
    llama().sampler_chain_add(chain.get(), llama().sampler_init_penalties(llama().vocab_n_tokens(vocab),
                                                                          sampling.repeat_last_n,
                                                                          sampling.repeat_penalty, 0.0f, 0.0f));
    llama().sampler_chain_add(chain.get(), llama().sampler_init_temp(temperature));
    // The 1 keeps at least one candidate, however small top_p is.
    llama().sampler_chain_add(chain.get(), llama().sampler_init_top_p(static_cast<float>(sampling.top_p), 1));
    llama().sampler_chain_add(chain.get(), llama().sampler_init_dist(sampling.seed));
  }

  // Format markers that are a single special token would otherwise vanish from the reply, and the
  // tool call could not be recognised in it.
  std::unordered_set<llama_token> preserved;
  if (format) {
    for (std::string_view marker : format->preserved_tokens()) {
      llama_token id[2];
      // Two slots are enough to tell one token from several: a longer marker gives a negative
      // count, and only exactly 1 is accepted. No special tokens are added, as a leading one would
      // spoil the count.
      const std::int32_t n = llama().tokenize(vocab, marker.data(), static_cast<std::int32_t>(marker.size()), id, 2,
                                              false, true);
      if (n == 1) preserved.insert(id[0]);
    }
  }

  std::string reply;
  // A prompt of 100 tokens takes positions 0 to 99, so the reply starts at 100.
  auto pos = static_cast<llama_pos>(tokens->count);
  for (std::uint64_t step = 0; step < budget; ++step) {
    // Catches a cancel between two decodes; the abort callback covers the time within one. The
    // partial reply is dropped.
    if (runtime::host::cancel::is_canceled())
      return std::unexpected(LlamaCppError::context_create(n_ctx, "generation decode failed: aborted (2)"));
    // The sampler accepts the token itself: accepting it again would count it twice in the penalty window.
    const llama_token token = llama().sampler_sample(chain.get(), ctx.get(), -1);
    if (llama().vocab_is_eog(vocab, token)) break;
    // A character can be spread over several tokens, so these are bytes that may not be valid
    // UTF-8 until the reply is complete.
    reply += piece(vocab, token, preserved.contains(token));
    // Without the reset the batch would still hold the earlier tokens and decode them again.
    raw.n_tokens = 0;
    put(raw, token, pos, true);
    // The last step decodes its token too, though nothing is sampled after it; its position is the
    // last one the context was sized for, 611 of 612 in the example above.
    if (const std::int32_t rc = llama().decode(ctx.get(), raw); rc != 0)
      return std::unexpected(
          LlamaCppError::context_create(n_ctx, std::format("generation decode failed: {}", decode_failure(rc))));
    ++pos;
  }
  return reply;
}

}  // namespace

// Decides how a call uses tools. An empty optional means a plain prompt; otherwise the routing
// holds the tools to show, the name that must be called if there is one, and whether a call is
// required at all.
ModelResult<std::optional<ToolRouting>> route_tools(const InferenceConfig& s) {
  if (s.response_format) return route_response_format(s);
  if (!s.tools && !s.tool_choice) return std::optional<ToolRouting>{};
  if (!s.tools) return std::unexpected(fail("tool_choice may only be set when tools is also set"));
  if (s.tools->empty()) return std::unexpected(fail("tools must contain at least one tool"));
  // The views point into the tool names of s, which stay unchanged while the set is in use.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < s.tools->size(); ++i) {
    const ToolDef& tool = (*s.tools)[i];
    if (tool.kind != "function")
      return std::unexpected(fail(std::format("tool at index {}: type must be \"function\" (got \"{}\")", i, tool.kind)));
    if (!valid_tool_name(tool.function.name))
      return std::unexpected(fail(std::format("tool name \"{}\" must match [A-Za-z_][A-Za-z0-9_-]*", tool.function.name)));
    if (!seen.insert(tool.function.name).second)
      return std::unexpected(fail(std::format("duplicate tool name \"{}\"", tool.function.name)));
    if (!tool.function.parameters.is_object())
      return std::unexpected(fail(std::format("tool \"{}\" is missing object-typed \"parameters\"", tool.function.name)));
  }
  // Takes the tool by value, so the caller's configuration keeps its own order of properties.
  auto sorted = [](ToolDef tool) {
    tool.function.parameters = sort_schema_properties(std::move(tool.function.parameters));
    return tool;
  };
  const model::ToolChoice choice = s.tool_choice.value_or(model::ToolChoice::mode("auto"));
  if (choice.is_mode()) {
    const std::string& mode = choice.mode();
    // The model is then not told of the tools, though they were still checked above: an invalid
    // list fails even with "none".
    if (mode == "none") return std::optional<ToolRouting>{};
    if (mode != "auto" && mode != "required")
      return std::unexpected(
          fail(std::format("tool_choice must be one of \"auto\", \"required\", \"none\" (got \"{}\")", mode)));
    ToolRouting routing{{}, std::nullopt, mode == "required"};
    for (const auto& tool : *s.tools) routing.tools.push_back(sorted(tool));
    return routing;
  }
  const auto& specific = choice.specific();
  if (specific.kind != "function")
    return std::unexpected(fail(std::format("tool_choice.type must be \"function\" (got \"{}\")", specific.kind)));
  const auto named = std::ranges::find_if(*s.tools, [&](const ToolDef& t) { return t.function.name == specific.function.name; });
  if (named == s.tools->end())
    return std::unexpected(
        fail(std::format("tool_choice references unknown tool \"{}\" (not in tools list)", specific.function.name)));
  // Only the named tool is shown to the model, and a call to it is required. The duplicate check
  // above makes the name match a single tool.
  return ToolRouting{{sorted(*named)}, specific.function.name, true};
}

// Makes valid UTF-8 of the reply. Three bytes of tail are enough to look at, since a character has
// at most four: for "a" followed by E2 82, the start of a three-byte character, k = 2 finds the
// unfinished piece and "a" remains. Bad bytes elsewhere are left to utf8_lossy.
std::string reply_text(std::string_view bytes) {
  // A character cut off by the end of the budget is dropped rather than shown as U+FFFD.
  for (std::size_t k = 1; k <= std::min<std::size_t>(3, bytes.size()); ++k) {
    const auto fault = text::find_invalid_utf8(bytes.substr(bytes.size() - k));
    if (fault && fault->at == 0 && fault->length == 0) {
      bytes.remove_suffix(k);
      break;
    }
  }
  return text::utf8_lossy(bytes);
}

// Touches only a string under "content", so the rest of the envelope keeps its values. An envelope
// that cannot be parsed or written back is returned as it came.
std::string strip_thinking_from_envelope_content(std::string_view envelope) {
  auto value = json::parse(envelope);
  if (!value) return std::string(envelope);
  if (value->is_object())
    if (const auto content = value->find("content"); content != value->end() && content->is_string())
      *content = InferenceConfig::strip_thinking_tags(content->get_ref<const std::string&>());
  try {
    return value->dump();
  } catch (...) {
    return std::string(envelope);
  }
}

ModelResult<std::unique_ptr<LlamaCppGenerateAdapter>> LlamaCppGenerateAdapter::create(model::Model m) {
  auto config = model::LlamaCppGenerateConfig::from_configuration(std::move(m.options));
  if (!config) return std::unexpected(std::move(config).error());
  auto loaded = open_gguf_model("llamacpp_generate", config->source);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The config is moved only now because open_gguf_model above still reads its source.
  return std::make_unique<LlamaCppGenerateAdapter>(std::move(*config), std::move(*loaded));
}

// Gives one reply per prompt, in order, each from a context of its own. The first failure ends the
// batch and drops the replies before it.
ModelResult<std::vector<std::string>> LlamaCppGenerateAdapter::perform_batch(std::span<const std::string_view> prompts,
                                                                             const InferenceConfig* config) const {
  std::vector<std::string> out;
  out.reserve(prompts.size());
  for (std::string_view prompt : prompts) {
    auto reply = LlamaCppGenerateSession::perform(*this, prompt, config);
    if (!reply) return std::unexpected(std::move(reply.error()));
    out.push_back(std::move(*reply));
  }
  return out;
}

ModelResult<std::string> LlamaCppGenerateSession::gguf_template_str(const LlamaCppGenerateAdapter& adapter) {
  // An adapter may hold no model; that ends in the same error as a model without a template.
  const char* tmpl = adapter.model_.model ? llama().model_chat_template(adapter.model_.model.get(), nullptr) : nullptr;
  if (!tmpl)
    return std::unexpected(
        LlamaCppError::model_load("model has no usable chat template: the GGUF has no tokenizer.chat_template"));
  auto text = text::from_utf8(std::string(tmpl));
  if (!text)
    return std::unexpected(
        LlamaCppError::model_load(std::format("chat template is not valid UTF-8: {}", text.error().message())));
  return std::move(*text);
}

ModelResult<std::string> LlamaCppGenerateSession::perform(const LlamaCppGenerateAdapter& adapter, std::string_view prompt,
                                                          const InferenceConfig* config) {
  // A null config counts as an empty one. The numbers below apply where a value is still unset
  // after the adapter's own settings.
  const InferenceConfig s = InferenceConfig(config ? *config : InferenceConfig{}).with_defaults(adapter.config_.inference);
  // Must precede the cast to 32 bits, which would turn 4294967296 into 0.
  if (s.seed && *s.seed > random_seed)
    return std::unexpected(LlamaCppError::invalid_inference_config(
        "seed", std::to_string(*s.seed),
        "exceeds the unsigned 32-bit maximum (4294967295); llama.cpp's sampler seed is limited to 32 bits"));
  const Sampling sampling{
      .temperature = s.temperature.value_or(0.7),
      .top_p = s.top_p.value_or(0.9),
      .max_tokens = s.max_tokens.value_or(512),
      .repeat_penalty = s.repeat_penalty.value_or(1.1f),
      .repeat_last_n = static_cast<std::int32_t>(std::min<std::uint64_t>(s.repeat_last_n.value_or(64), INT32_MAX)),
      .seed = static_cast<std::uint32_t>(s.seed.value_or(random_seed)),
  };

  // Comes before format detection and decoding, so a malformed tool request fails without running
  // the model.
  auto routing = route_tools(s);
  if (!routing) return std::unexpected(std::move(routing.error()));

  std::optional<ChatFormat> format;
  if (*routing) {
    // The lock is held just to copy the stored format. Detection runs outside it, so two first
    // calls may both detect; the first result stored is the one both use.
    std::lock_guard lock(adapter.chat_format_lock_);
    format = adapter.chat_format_;
  }
  if (*routing && !format) {
    std::string inspected;
    const auto& configured = adapter.config_.chat_template;
    // Jinja source contains one of these markers, while a built-in name such as "chatml" has
    // neither and gives no template text to inspect.
    if (configured && (configured->find("{{") != std::string::npos || configured->find("{%") != std::string::npos)) {
      inspected = *configured;
    } else {
      if (configured)
        runtime::host::log::notice(
            "[llamacpp] tools path ignores built-in-name chat_template override; detecting tool format from the "
            "GGUF's embedded template");
      auto embedded = LlamaCppGenerateSession::gguf_template_str(adapter);
      if (!embedded) return std::unexpected(std::move(embedded.error()));
      inspected = std::move(*embedded);
    }
    const auto architecture = adapter.model_.model ? model_architecture(*adapter.model_.model) : std::nullopt;
    auto detected = detect_chat_format(inspected, architecture);
    if (!detected) return std::unexpected(std::move(detected.error()));
    std::lock_guard lock(adapter.chat_format_lock_);
    if (!adapter.chat_format_) adapter.chat_format_ = *detected;
    format = adapter.chat_format_;
  }
  // Null for a plain prompt, in which case generate keeps no special token as text.
  const ChatFormatHandler* handler_of_call = format ? &handler(*format) : nullptr;

  std::string bytes;
  // An injected reply takes the place of the model's output, while the routing before it and the
  // processing after it stay the same. The model is dereferenced only in the other branch, so such
  // an adapter can do without one.
  if (adapter.injected_reply_) {
    bytes = *adapter.injected_reply_;
  } else {
    const llama_model& model = *adapter.model_.model;
    std::string prompt_text;
    if (*routing) {
      const json::Value tools = tools_value(**routing);
      const std::optional<std::string_view> system =
          s.system_prompt ? std::optional<std::string_view>(*s.system_prompt) : std::nullopt;
      prompt_text = handler_of_call->render_prompt(system, prompt, tools);
    } else {
      auto text = plain_prompt(adapter, model, prompt, s);
      if (!text) return std::unexpected(std::move(text.error()));
      prompt_text = std::move(*text);
    }
    auto generated = generate(adapter, model, prompt_text, sampling, handler_of_call);
    if (!generated) return std::unexpected(std::move(generated.error()));
    bytes = std::move(*generated);
  }

  std::string reply = reply_text(bytes);
  // Judged before any thinking is stripped, so the error means that the model itself gave no text.
  if (reply.empty()) return std::unexpected(LlamaCppError::no_output());
  // An unset option does not equal false, so stripping needs an explicit false.
  const bool strip = s.thinking == false;
  if (strip) reply = InferenceConfig::strip_thinking_tags(reply);
  if (!*routing) return reply;

  auto envelope = dispatch(*format, reply);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  const ToolRouting& plan = **routing;
  // With "auto" a plain answer is accepted, with "required" any call will do, and with a named
  // tool the call must be to that one.
  if (plan.require_call) {
    const std::optional<std::string_view> forced =
        plan.forced_name ? std::optional<std::string_view>(*plan.forced_name) : std::nullopt;
    if (auto ok = assert_tool_call_present(*envelope, forced); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Comes after the check above, which has made sure that there is an "extract" call to unwrap;
  // the caller gets the data and not the envelope.
  if (s.response_format) return unwrap_synthetic_tool_response(*envelope);
  return strip ? strip_thinking_from_envelope_content(*envelope) : std::move(*envelope);
}

}  // namespace ovra::adapter::llamacpp
