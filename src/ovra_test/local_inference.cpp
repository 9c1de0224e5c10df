// Test-build entry points over the model layer as the model cache will drive it: an adapter built
// by ModelAssembler on the backend thread, its batch run on the CPU pool. Also a ggml graph run on
// the pool or on the backend thread, and a report of the process's threads' signal masks.
#include "model/assembler/model_assembler.hpp"
#include "model/capability/seekable_reader.hpp"
#include "model/capability/tooled.hpp"
#include "model/tensor/ggml_runtime.hpp"
#include "model/threading/cpu_threads.hpp"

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
#include <string>
#include <vector>

namespace {

namespace json = ovra::json;
namespace m = ovra::model;

ovra::pg::Result failed(ovra::OVRAError error) { return std::unexpected(ovra::pg::ErrorValue(std::move(error))); }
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
std::expected<std::optional<m::InferenceConfig>, ovra::OVRAError> inference_arg(FunctionCallInfo fcinfo, int n) {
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

json::Value vectors_value(const std::vector<m::Embedding>& vectors) {
  json::Value out = json::Value::array();
  for (const auto& v : vectors) out.push_back(v);
  return out;
}

// The batch on the CPU pool, then the server's own interrupt check.
template <class F>
auto on_pool(F&& f) {
  auto out = ovra::run_with_thread_limit(std::forward<F>(f));
  ovra::pg::check_for_interrupts();
  return out;
}

}  // namespace

OVRA_SQL_FUNCTION(ovra_test_model_encode_text) {
  if (any_null(fcinfo, 3)) PG_RETURN_NULL();
  auto model = model_arg(fcinfo);
  if (!model) return failed(std::move(model.error()));
  auto texts = array_strings(PG_GETARG_DATUM(2), TEXTOID);
  if (!texts) return failed(texts.error());
  auto adapter = m::ModelAssembler::get_text_encoder_adapter(std::move(*model));
  ovra::pg::check_for_interrupts();
  if (!adapter) return failed(std::move(adapter.error()));
  std::vector<std::string_view> views(texts->begin(), texts->end());
  auto vectors = on_pool([&] { return (*adapter)->encode_batch(views); });
  if (!vectors) return failed(std::move(vectors.error()));
  return ovra::pg::value_to_jsonb(vectors_value(*vectors));
}

OVRA_SQL_FUNCTION(ovra_test_model_encode_image) {
  if (any_null(fcinfo, 3)) PG_RETURN_NULL();
  auto model = model_arg(fcinfo);
  if (!model) return failed(std::move(model.error()));
  auto images = array_strings(PG_GETARG_DATUM(2), BYTEAOID);
  if (!images) return failed(images.error());
  auto adapter = m::ModelAssembler::get_image_encoder_adapter(std::move(*model));
  ovra::pg::check_for_interrupts();
  if (!adapter) return failed(std::move(adapter.error()));
  m::ImageInputs inputs;
  for (auto& bytes : *images)
    inputs.push_back(std::make_unique<m::MemoryReader>(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
  auto vectors = on_pool([&] { return (*adapter)->encode_batch(std::move(inputs)); });
  if (!vectors) return failed(std::move(vectors.error()));
  return ovra::pg::value_to_jsonb(vectors_value(*vectors));
}

OVRA_SQL_FUNCTION(ovra_test_model_generate) {
  if (any_null(fcinfo, 3)) PG_RETURN_NULL();
  auto model = model_arg(fcinfo);
  if (!model) return failed(std::move(model.error()));
  auto prompts = array_strings(PG_GETARG_DATUM(2), TEXTOID);
  if (!prompts) return failed(prompts.error());
  auto inference = inference_arg(fcinfo, 3);
  if (!inference) return failed(std::move(inference.error()));
  auto adapter = m::ModelAssembler::get_language_adapter(std::move(*model));
  ovra::pg::check_for_interrupts();
  if (!adapter) return failed(std::move(adapter.error()));
  std::vector<std::string_view> views(prompts->begin(), prompts->end());
  const m::InferenceConfig* config = *inference ? &**inference : nullptr;
  auto texts = on_pool([&] { return (*adapter)->perform_batch(views, config); });
  if (!texts) return failed(std::move(texts.error()));
  return ovra::pg::value_to_jsonb(json::Value(*texts));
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
  auto adapter = m::ModelAssembler::get_tooled_language_adapter(std::move(*model));
  ovra::pg::check_for_interrupts();
  if (!adapter) return failed(std::move(adapter.error()));
  const m::InferenceConfig* config = *inference ? &**inference : nullptr;
  auto responses = on_pool([&] { return (*adapter)->perform_batch(prompts, config); });
  if (!responses) return failed(std::move(responses.error()));
  return ovra::pg::value_to_jsonb(json::to_value(*responses));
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
    for (int i = 0; i < n * n; ++i) w[i] = (i % (n + 1) == 0 ? 1.0f : 0.0f) + static_cast<float>((i % 5) - 2) / 1024.0f;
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
