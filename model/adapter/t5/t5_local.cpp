/*
 * Loads a T5 model and runs it for sentence vectors and for text generation. Loading checks the
 * configuration, tokenizer and weights, but keeps just the weights path; each text or prompt then
 * builds its own model from that path. Encoding runs the encoder and pools its hidden states into
 * one vector. Generation feeds the prompt to the encoder, then loops over decoder step, repeat
 * penalty and sampler until the end token or the token limit. The working methods are const and
 * keep sampler and decoder state local, so no generation state passes from one prompt to the next.
 */
#include "model/adapter/t5/t5_local.hpp"

#include "model/embedding/math.hpp"
#include "runtime/host/hooks.hpp"
#include "model/local/load.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_set>

namespace ovra::model {

namespace {

using tokenizer::Tokenizer;
constexpr std::string_view PROVIDER = "t5_local";

// The adapter's own settings complete the call's field by field.
InferenceConfig settings_for(const InferenceConfig* call, const InferenceConfig& own) {
  // With a null call every setting comes from the adapter's own.
  InferenceConfig s = call ? *call : InferenceConfig{};
  return std::move(s).with_defaults(own);
}

// The search resumes behind the inserted text, so a replacement is not itself replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Blank-only text gives an empty string. For " ab " the first and last kept positions are 1 and 2,
// so the length is 2 - 1 + 1 = 2.
std::string trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

}  // namespace

std::uint32_t T5Sampler::next(std::span<const float> logits) {
  if (logits.empty()) return 0;
  // Written as a negation so that a NaN temperature also takes this branch. No random number is
  // drawn here.
  if (!(temperature_ >= 1e-7)) {
    // The first of equal highest logits, as an argmax gives it.
    return static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  }
  // Subtracting the highest logit makes the largest exponent 0, so exp cannot overflow: 1000 and
  // 999 at temperature 1 become 1 and about 0.37.
  const float top = *std::max_element(logits.begin(), logits.end());
  std::vector<double> probs(logits.size());
  double sum = 0;
  for (std::size_t i = 0; i < logits.size(); ++i)
    sum += probs[i] = std::exp((logits[i] - top) / temperature_);
  for (auto& p : probs) p /= sum;
  std::vector<std::uint32_t> order(logits.size());
  std::iota(order.begin(), order.end(), 0u);
  // Stable, so equally likely tokens stay in id order and a seed keeps giving the same choice.
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return probs[a] > probs[b]; });
  // The nucleus: the most likely tokens until their mass reaches top_p (all of them from 1 on).
  std::size_t keep = order.size();
  if (top_p_ > 0 && top_p_ < 1) {
    double mass = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Tested before the token's own mass is added, so at least one token is kept. With 0.5, 0.3,
      // 0.2 and top_p 0.7 the mass before the third token is 0.8, so two are kept.
      if (mass >= top_p_) {
        keep = i;
        break;
      }
      mass += probs[order[i]];
    }
  }
  // The draw is scaled by the kept mass instead of renormalising the probabilities.
  double total = 0;
  for (std::size_t i = 0; i < keep; ++i) total += probs[order[i]];
  // 53 random bits as a double in [0, 1): the same draws from the same seed on every platform.
  const double u = static_cast<double>(rng_() >> 11) * 0x1.0p-53 * total;
  double acc = 0;
  for (std::size_t i = 0; i < keep; ++i) {
    acc += probs[order[i]];
    if (u < acc) return order[i];
  }
  // Reached when rounding lifts u to the full mass and no partial sum exceeds it.
  return order[keep - 1];
}

void apply_repeat_penalty(std::span<float> logits, float penalty, std::span<const std::uint32_t> tokens) {
  std::unordered_set<std::uint32_t> seen;
  for (auto t : tokens) {
    // Ids outside the logits are skipped, and a token that occurs several times is penalised once.
    if (t >= logits.size() || !seen.insert(t).second) continue;
    float& l = logits[t];
    // The sign decides the operation so that a penalty above 1 always lowers the logit: with 2, 3
    // becomes 1.5 and -3 becomes -6.
    l = l >= 0 ? l / penalty : l * penalty;
  }
}

ModelResult<std::unique_ptr<T5LocalAdapter>> T5LocalAdapter::create(Model model) {
  auto config = T5Config::from_configuration(model.options);
  if (!config) return std::unexpected(ModelError(std::move(config).error()));
  if (auto runtime = tensor::ensure_ggml_runtime(); !runtime) return std::unexpected(runtime.error());
  local::LoadSteps<T5LocalAdapter, Tokenizer> steps;
  steps.tag = std::string(PROVIDER);
  steps.files = {"config.json", "tokenizer.json", "model.safetensors"};
  steps.weights_file = "model.safetensors";
  // Only the verdict matters here; the shape is dropped and derived again in the build step.
  steps.check_config = [](const json::Value& c) -> ModelResult<void> {
    auto shape = tensor::T5Shape::from_config(c);
    if (!shape) return std::unexpected(std::move(shape.error()));
    return {};
  };
  InferenceConfig inference = config->inference;
  // Captures inference by reference, which holds because the load finishes before create returns.
  // The adapter gets a copy, so a repeated build would find it intact.
  steps.build =
      [&inference](local::LoadedParts<Tokenizer>& parts) -> ModelResult<std::unique_ptr<T5LocalAdapter>> {
    auto shape = tensor::T5Shape::from_config(*parts.config);
    if (!shape) return std::unexpected(std::move(shape.error()));
    // The mapping proved the header; the weights are mapped again for every text and prompt.
    parts.weights = tensor::WeightStore();
    return std::make_unique<T5LocalAdapter>(std::move(*shape), inference, std::move(*parts.tokenizer),
                                            parts.weights_path);
  };
  return local::load_with_retry(local::LoadRequest{config->model, config->revision, config->cache_dir},
                                steps);
}

// Encoding passes false, as it needs no decoder; generation passes true.
ModelResult<tensor::T5Model> T5LocalAdapter::build(bool with_decoder) const {
  auto weights = local::detail::map_weights(weights_);
  if (!weights) {
    // Whatever has become of the file since the load, it is a failure of this call.
    if (weights.error().kind() == ModelError::Kind::TensorError)
      return std::unexpected(std::move(weights.error()));
    return std::unexpected(ModelError(TensorError{weights.error().message(), nullptr}));
  }
  auto model = tensor::T5Model::create(shape_, std::move(*weights), with_decoder);
  if (!model) return std::unexpected(ModelError(std::move(model.error())));
  return std::move(*model);
}

ModelResult<std::vector<std::int32_t>> T5LocalAdapter::tokens_of(std::string_view text) const {
  auto encoding = tokenizer_.encode(text, true);
  if (!encoding) return std::unexpected(ModelError(std::move(encoding.error())));
  std::vector<std::int32_t> ids;
  ids.reserve(encoding->ids.size());
  // Ids are unsigned but the model takes signed ones, so larger values are capped instead of
  // turning negative.
  for (auto id : encoding->ids)
    ids.push_back(static_cast<std::int32_t>(std::min<std::uint32_t>(id, 0x7fffffff)));
  return ids;
}

ModelResult<std::vector<Embedding>> T5LocalAdapter::encode_batch(
    std::span<const std::string_view> texts) const {
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (std::string_view text : texts) {
    auto model = build(false);
    if (!model) return std::unexpected(std::move(model.error()));
    auto ids = tokens_of(text);
    if (!ids) return std::unexpected(std::move(ids.error()));
    auto hidden = model->encode(*ids);
    if (!hidden) return std::unexpected(ModelError(std::move(hidden.error())));
    const std::size_t n = ids->size();
    // A batch of one text: n tokens by d_model values, with n as the divisor of the mean.
    auto pooled = math::normalize_embeddings(
        math::Tensor{{1, n, static_cast<std::size_t>(shape_.d_model)}, std::move(*hidden)},
        static_cast<double>(n));
    if (!pooled) return std::unexpected(ModelError(std::move(pooled.error())));
    out.push_back(std::move(pooled->data));
  }
  return out;
}

ModelResult<T5LocalAdapter::Generation> T5LocalAdapter::generate(std::string_view prompt,
                                                                 const InferenceConfig& settings) const {
  auto model = build(true);
  if (!model) return std::unexpected(std::move(model.error()));
  auto ids = tokens_of(prompt);
  if (!ids) return std::unexpected(std::move(ids.error()));
  // The list opens with the start token, which the decoder needs as its first input. It counts in
  // out.size() but is not put in g.ids.
  std::vector<std::uint32_t> out{
      static_cast<std::uint32_t>(std::min<std::uint64_t>(shape_.start_token(), 0xffffffff))};
  // A new sampler per prompt, so a prompt's result does not depend on its place in the batch.
  // Unset values mean seed 0 and the greedy choice.
  T5Sampler sampler(settings.seed.value_or(0), settings.temperature.value_or(0.0),
                    settings.top_p.value_or(1.0));
  const std::uint64_t max_tokens = settings.max_tokens.value_or(0);
  const float penalty = settings.repeat_penalty.value_or(1.0f);
  const std::uint64_t last_n = settings.repeat_last_n.value_or(0);
  Generation g;
  // A limit of 0, also the value when none is set, returns empty text before the encoder runs.
  if (out.size() > max_tokens) return g;
  auto state = model->start(*ids);
  if (!state) return std::unexpected(ModelError(std::move(state.error())));
  // The start token makes this <=: with a limit of 3 the loop runs at sizes 1, 2 and 3, giving at
  // most three new tokens.
  while (out.size() <= max_tokens) {
    // Checked before each step; cancelling discards the text generated so far.
    if (runtime::host::cancel::is_canceled())
      return std::unexpected(ModelError(TensorError{"computation canceled", nullptr}));
    std::expected<std::vector<float>, TensorError> logits;
    if (shape_.use_cache) {
      // The state already holds the earlier tokens, so just the newest is fed.
      const auto last = static_cast<std::int32_t>(std::min<std::uint32_t>(out.back(), 0x7fffffff));
      logits = model->step(std::span<const std::int32_t>(&last, 1), *state);
    } else {
      // Without the cache the decoder sees the whole output list again at every step.
      state->clear_self();
      std::vector<std::int32_t> all;
      for (auto t : out) all.push_back(static_cast<std::int32_t>(std::min<std::uint32_t>(t, 0x7fffffff)));
      logits = model->step(all, *state);
    }
    if (!logits) return std::unexpected(ModelError(std::move(logits.error())));
    if (!(penalty == 1.0f)) {
      // Capped at the list's size, since last() may not ask for more. A repeat_last_n of 0 gives
      // an empty window and so no penalty.
      const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(last_n, out.size()));
      apply_repeat_penalty(*logits, penalty, std::span<const std::uint32_t>(out).last(window));
    }
    const std::uint32_t next = sampler.next(*logits);
    // Leaves before the token is stored, so the end token appears in neither ids nor text.
    if (next == shape_.eos_token_id) break;
    out.push_back(next);
    g.ids.push_back(next);
    // An id without a token string stays in g.ids but adds no text.
    if (auto piece = tokenizer_.id_to_token(next)) {
      // SentencePiece marks a space with U+2581 and writes a newline byte as <0x0A>.
      replace_all(*piece, "\u2581", " ");
      replace_all(*piece, "<0x0A>", "\n");
      g.text += *piece;
    }
  }
  g.text = trimmed(g.text);
  return g;
}

ModelResult<std::vector<std::string>> T5LocalAdapter::perform_batch(std::span<const std::string_view> prompts,
                                                                    const InferenceConfig* config) const {
  // The call's and the adapter's own settings are both checked before the merge, so no model is
  // built for a refused request.
  if (auto ok = reject_tools(PROVIDER, config); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = reject_tools(PROVIDER, &inference_); !ok) return std::unexpected(std::move(ok.error()));
  const InferenceConfig settings = settings_for(config, inference_);
  std::vector<std::string> out;
  out.reserve(prompts.size());
  // The first failing prompt ends the batch, and texts already finished are dropped.
  for (std::string_view prompt : prompts) {
    auto g = generate(prompt, settings);
    if (!g) return std::unexpected(std::move(g.error()));
    out.push_back(std::move(g->text));
  }
  return out;
}

}  // namespace ovra::model
