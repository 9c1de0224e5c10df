// Test-build entry points over the model layer as the model cache will drive it: an adapter built
// by ModelAssembler on the backend thread, its batch run on the CPU pool. Also a ggml graph run on
// the pool or on the backend thread, and a report of the process's threads' signal masks.
#include "common/error/any_error.hpp"
#include "common/json/text.hpp"
#include "model/assembler/model_assembler.hpp"
#include "model/capability/seekable_reader.hpp"
#include "model/capability/tooled.hpp"
#include "model/local/load.hpp"
#include "model/tensor/ggml_runtime.hpp"
#include "runtime/threading/cpu_threads.hpp"

#include <ggml.h>

#include "error.hpp"
#include "options.hpp"
#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pg/interrupts.hpp"
#include "pg/jsonb.hpp"
#include "settings.hpp"
#include "thread_limit.hpp"

extern "C" {
#include "catalog/pg_type_d.h"
#include "utils/array.h"
}

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace json = ovra::json;
namespace m = ovra::model;

ovra::pg::Result failed(ovra::OVRAError error) {
  return std::unexpected(ovra::pg::ErrorValue(std::move(error)));
}
ovra::pg::Result failed(std::string text) { return std::unexpected(ovra::pg::ErrorValue(std::move(text))); }

// The elements of a one-dimensional text or bytea array, as owned strings; null elements refused.
std::expected<std::vector<std::string>, std::string> array_strings(Datum datum, Oid element) {
  Datum* elems = nullptr;
  bool* nulls = nullptr;
  int count = 0;
  int ndim = 0;
  ovra::pg::call([&] {
    ArrayType* array = DatumGetArrayTypeP(datum);
    ndim = ARR_NDIM(array);
    // Both text and bytea are variable-length and int-aligned.
    if (ndim <= 1) deconstruct_array(array, element, -1, false, TYPALIGN_INT, &elems, &nulls, &count);
  });
  if (ndim > 1) return std::unexpected("a one-dimensional array is expected");
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (nulls[i]) return std::unexpected("array elements must not be null");
    out.emplace_back(ovra::pg::varlena_view(elems[i]));
  }
  return out;
}

std::expected<m::Model, ovra::OVRAError> model_arg(FunctionCallInfo fcinfo) {
  auto options = ovra::pg::jsonb_to_value(PG_GETARG_DATUM(1));
  if (!options) return std::unexpected(ovra::OVRAError(std::move(options.error())));
  std::string provider(ovra::pg::text_arg(fcinfo, 0));
  ovra::settings::refresh_active();
  return m::Model{provider, provider, std::move(*options)};
}

// Generation settings from the optional last argument.
std::expected<std::optional<m::InferenceConfig>, ovra::OVRAError> inference_arg(FunctionCallInfo fcinfo,
                                                                                int n) {
  if (PG_NARGS() <= n || PG_ARGISNULL(n)) return std::nullopt;
  auto value = ovra::pg::jsonb_to_value(PG_GETARG_DATUM(n));
  if (!value) return std::unexpected(ovra::OVRAError(std::move(value.error())));
  auto config = ovra::strict_from_value<m::InferenceConfig>(*value);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::optional(std::move(*config));
}

bool any_null(FunctionCallInfo fcinfo, int count) {
  for (int i = 0; i < count; ++i)
    if (PG_ARGISNULL(i)) return true;
  return false;
}

// The batch on the CPU pool, then the server's own interrupt check.
template <class F>
auto on_pool(F&& f) {
  auto out = ovra::run_with_thread_limit(std::forward<F>(f));
  ovra::pg::check_for_interrupts();
  return out;
}

// The adapter as the assembler built it on the backend thread, `batch` run with it on the CPU pool,
// and the batch's result as JSON.
template <class Adapter, class Batch>
ovra::pg::Result run_batch(m::ModelResult<std::unique_ptr<Adapter>> adapter, Batch&& batch) {
  ovra::pg::check_for_interrupts();
  if (!adapter) return failed(std::move(adapter.error()));
  auto out = on_pool([&] { return batch(static_cast<const Adapter&>(**adapter)); });
  if (!out) return failed(std::move(out.error()));
  return ovra::pg::value_to_jsonb(json::to_value(*out));
}

}  // namespace

OVRA_SQL_FUNCTION(ovra_test_model_encode_text) {
  if (any_null(fcinfo, 3)) PG_RETURN_NULL();
  auto model = model_arg(fcinfo);
  if (!model) return failed(std::move(model.error()));
  auto texts = array_strings(PG_GETARG_DATUM(2), TEXTOID);
  if (!texts) return failed(texts.error());
  std::vector<std::string_view> views(texts->begin(), texts->end());
  return run_batch(m::ModelAssembler::get_text_encoder_adapter(std::move(*model)),
                   [&](const m::TextEncoderAdapter& a) { return a.encode_batch(views); });
}

OVRA_SQL_FUNCTION(ovra_test_model_encode_image) {
  if (any_null(fcinfo, 3)) PG_RETURN_NULL();
  auto model = model_arg(fcinfo);
  if (!model) return failed(std::move(model.error()));
  auto images = array_strings(PG_GETARG_DATUM(2), BYTEAOID);
  if (!images) return failed(images.error());
  m::ImageInputs inputs;
  for (auto& bytes : *images)
    inputs.push_back(
        std::make_unique<m::MemoryReader>(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
  return run_batch(m::ModelAssembler::get_image_encoder_adapter(std::move(*model)),
                   [&](const m::ImageEncoderAdapter& a) { return a.encode_batch(std::move(inputs)); });
}

OVRA_SQL_FUNCTION(ovra_test_model_generate) {
  if (any_null(fcinfo, 3)) PG_RETURN_NULL();
  auto model = model_arg(fcinfo);
  if (!model) return failed(std::move(model.error()));
  auto prompts = array_strings(PG_GETARG_DATUM(2), TEXTOID);
  if (!prompts) return failed(prompts.error());
  auto inference = inference_arg(fcinfo, 3);
  if (!inference) return failed(std::move(inference.error()));
  std::vector<std::string_view> views(prompts->begin(), prompts->end());
  const m::InferenceConfig* config = *inference ? &**inference : nullptr;
  return run_batch(m::ModelAssembler::get_language_adapter(std::move(*model)),
                   [&](const m::LanguageAdapter& a) { return a.perform_batch(views, config); });
}

// `prompts`: a JSON array of {"prompt": text, "tools": [tool definitions]}.
OVRA_SQL_FUNCTION(ovra_test_model_generate_tooled) {
  if (any_null(fcinfo, 3)) PG_RETURN_NULL();
  auto model = model_arg(fcinfo);
  if (!model) return failed(std::move(model.error()));
  auto doc = ovra::pg::jsonb_to_value(PG_GETARG_DATUM(2));
  if (!doc) return failed(ovra::OVRAError(std::move(doc.error())));
  if (!doc->is_array()) return failed("prompts must be a JSON array");
  std::vector<m::TooledPrompt> prompts;
  for (const auto& p : *doc) {
    if (!p.is_object() || !p.contains("prompt") || !p["prompt"].is_string())
      return failed("each prompt must be an object with a text \"prompt\"");
    m::TooledPrompt tp{p["prompt"].get<std::string>(), {}};
    if (p.contains("tools")) {
      auto tools = json::from_value<std::vector<m::ToolDef>>(p["tools"]);
      if (!tools) return failed(ovra::OVRAError(std::move(tools.error())));
      tp.tools = std::move(*tools);
    }
    prompts.push_back(std::move(tp));
  }
  auto inference = inference_arg(fcinfo, 3);
  if (!inference) return failed(std::move(inference.error()));
  const m::InferenceConfig* config = *inference ? &**inference : nullptr;
  return run_batch(m::ModelAssembler::get_tooled_language_adapter(std::move(*model)),
                   [&](const m::TooledLanguageAdapter& a) { return a.perform_batch(prompts, config); });
}

// Row sums of softmax(x · w) after `repeat` products with a fixed 64 x 64 matrix, computed on the
// CPU pool or on the backend thread; the cancel hook can stop it between nodes.
OVRA_SQL_FUNCTION(ovra_test_ggml_graph) {
  const bool pool = PG_GETARG_BOOL(0);
  const int repeat = PG_GETARG_INT32(1);
  if (repeat < 1 || repeat > 100000) return failed("repeat must lie between 1 and 100000");
  auto run = [repeat]() -> std::expected<std::vector<float>, m::TensorError> {
    constexpr int n = 64;
    m::tensor::Graph g(static_cast<std::size_t>(repeat) + 16);
    std::vector<float> x(4 * n), w(n * n);
    for (int i = 0; i < 4 * n; ++i) x[i] = static_cast<float>((i % 7) - 3) / 8.0f;
    for (int i = 0; i < n * n; ++i)
      w[i] = (i % (n + 1) == 0 ? 1.0f : 0.0f) + static_cast<float>((i % 5) - 2) / 1024.0f;
    auto tx = g.input({n, 4}, x);
    auto tw = g.input({n, n}, w);
    if (!tx) return std::unexpected(tx.error());
    if (!tw) return std::unexpected(tw.error());
    ggml_tensor* cur = *tx;
    for (int i = 0; i < repeat; ++i) cur = ggml_mul_mat(g.ctx(), *tw, cur);
    ggml_tensor* out = ggml_sum_rows(g.ctx(), ggml_soft_max(g.ctx(), cur));
    ggml_tensor* outs[] = {out};
    auto values = g.compute(outs, m::tensor::compute_threads());
    if (!values) return std::unexpected(values.error());
    return (*values)[0];
  };
  std::expected<std::vector<float>, m::TensorError> sums;
  if (pool) {
    sums = on_pool(run);
  } else {
    sums = run();
    ovra::pg::check_for_interrupts();
  }
  if (!sums) return failed(ovra::OVRAError(m::ModelError(std::move(sums.error()))));
  return ovra::pg::value_to_jsonb(json::Value(*sums));
}

// {"threads": the process's thread count, "unblocked": names of threads other than the process's
// own that leave a signal unblocked}. The mask is read from /proc; SIGKILL, SIGSTOP and the two
// signals the C library keeps for itself cannot be blocked and are left out.
OVRA_SQL_FUNCTION(ovra_test_thread_signal_report) {
  std::uint64_t required = ~std::uint64_t{0};
  for (int sig : {9, 19, 32, 33}) required &= ~(std::uint64_t{1} << (sig - 1));
  json::Value unblocked = json::Value::array();
  int threads = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++threads;
    if (task.path().filename() == self) continue;
    std::ifstream status(task.path() / "status");
    std::string line, name;
    std::uint64_t blocked = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    if ((blocked & required) != required) unblocked.push_back(name);
  }
  json::Value report = {{"threads", threads}, {"unblocked", unblocked}};
  return ovra::pg::value_to_jsonb(report);
}

namespace {

// Stand-ins for a BERT adapter's own steps: the tokenizer is tokenizer.json parsed, the network
// counts its weights.
struct ProbeTokenizer {
  json::Value doc;
};
struct ProbeModel {
  std::size_t weights = 0, zero_copy = 0;
};

m::local::LoadSteps<ProbeModel, ProbeTokenizer> probe_steps() {
  m::local::LoadSteps<ProbeModel, ProbeTokenizer> s;
  s.tag = "bert_local";
  s.files = {"config.json", "tokenizer.json", "model.safetensors"};
  s.weights_file = "model.safetensors";
  s.tokenizer = [](const std::filesystem::path& p) -> m::ModelResult<ProbeTokenizer> {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto doc = json::parse(text.str());
    if (!doc) return std::unexpected(m::TokenizerError{ovra::AnyError(doc.error().message())});
    return ProbeTokenizer{std::move(*doc)};
  };
  s.build = [](m::local::LoadedParts<ProbeTokenizer>& parts) -> m::ModelResult<std::unique_ptr<ProbeModel>> {
    auto out = std::make_unique<ProbeModel>();
    for (const auto& name : parts.weights.file().names()) {
      if (!parts.weights.get(name)) continue;
      ++out->weights;
      out->zero_copy += parts.weights.zero_copy(name);
    }
    return out;
  };
  return s;
}

}  // namespace

// Loads a BERT-shaped model's files from the hub into `cache_dir` by the local load procedure, on
// the backend thread: {"weights": tensors mapped, "zero_copy": of which used in place}.
OVRA_SQL_FUNCTION(ovra_test_local_load) {
  m::local::LoadRequest req{std::string(ovra::pg::text_arg(fcinfo, 0)),
                            std::string(ovra::pg::text_arg(fcinfo, 1)),
                            std::filesystem::path(std::string(ovra::pg::text_arg(fcinfo, 2)))};
  ovra::settings::refresh_active();
  auto loaded = m::local::load_with_retry(req, probe_steps());
  ovra::pg::check_for_interrupts();
  if (!loaded) return failed(ovra::OVRAError(std::move(loaded.error())));
  json::Value out = {{"weights", (*loaded)->weights}, {"zero_copy", (*loaded)->zero_copy}};
  return ovra::pg::value_to_jsonb(out);
}
