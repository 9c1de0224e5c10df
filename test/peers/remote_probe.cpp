// Runs one operation of the adapter that the assembler builds for a provider, as the extension
// would, and prints the outcome as one JSON line on stdout. The request, a JSON object on stdin:
//   {"provider": "embeddings", "options": {...},
//    "operation": "encode_batch" | "encode_query_batch" | "dims" | "perform_batch",
//    "inputs": ["text", ...], "call": {generation settings of perform_batch, or null},
//    "settings": {"egress_allowlist": "127.0.0.1", "io_threads": 4}}
// Output: {"result": ...} or {"error": message, "kind": number}. Exit status 0 either way; 2 when the
// request itself is unusable.
#include "model/assembler/model_assembler.hpp"
#include "model/config/inference_config.hpp"
#include "runtime/egress/allowlist.hpp"
#include "runtime/threading/io_runtimes.hpp"
#include "common/json/text.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

using namespace ovra;

namespace {

void print(const json::Value& v) { std::cout << v.dump(-1, ' ', false, json::Value::error_handler_t::replace) << '\n'; }

json::Value error_of(const model::ModelError& e) {
  return {{"error", e.message()}, {"kind", static_cast<int>(e.kind())}};
}

template <class R>
json::Value outcome(R r) {
  if (!r) return error_of(r.error());
  return {{"result", *r}};
}

}  // namespace

int main() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto request = json::parse(text);
  if (!request || !request->is_object()) {
    std::fprintf(stderr, "remote_probe: the request is not a JSON object\n");
    return 2;
  }
  json::Value& r = *request;
  json::Value settings = r.value("settings", json::Value::object());
  if (settings.contains("egress_allowlist"))
    runtime::egress::install_active(runtime::egress::AllowlistSource{settings["egress_allowlist"].get<std::string>(), "ovra.egress_allowlist"});
  if (settings.contains("io_threads")) runtime::threading::set_effective_io_thread_limit(settings["io_threads"].get<std::size_t>());

  model::Model m{"probe", r.value("provider", ""), r.value("options", json::Value::object())};
  std::string operation = r.value("operation", "");
  std::vector<std::string> inputs = r.value("inputs", std::vector<std::string>{});
  std::vector<std::string_view> views(inputs.begin(), inputs.end());

  if (operation == "encode_batch" || operation == "encode_query_batch" || operation == "dims") {
    auto adapter = model::ModelAssembler::get_text_encoder_adapter(std::move(m));
    if (!adapter) {
      print(error_of(adapter.error()));
      return 0;
    }
    if (operation == "dims")
      print(outcome((*adapter)->dims()));
    else if (operation == "encode_batch")
      print(outcome((*adapter)->encode_batch(views)));
    else
      print(outcome((*adapter)->encode_query_batch(views)));
    return 0;
  }
  if (operation == "perform_batch") {
    auto call = model::inference_config_from_text(r.value("call", json::Value()).dump());
    if (!call) {
      std::fprintf(stderr, "remote_probe: unusable call settings: %s\n", call.error().message().c_str());
      return 2;
    }
    auto adapter = model::ModelAssembler::get_language_adapter(std::move(m));
    if (!adapter) {
      print(error_of(adapter.error()));
      return 0;
    }
    print(outcome((*adapter)->perform_batch(views, *call ? &**call : nullptr)));
    return 0;
  }
  std::fprintf(stderr, "remote_probe: unknown operation '%s'\n", operation.c_str());
  return 2;
}
