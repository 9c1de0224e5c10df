// Small records declared with the toolkit, shaped like the option records of the system.
#pragma once

#include "common/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fixtures {

namespace json = ovra::json;

enum class Format { Legacy, Default, Both };
// The argument's value is unused; its type alone selects the overload, so each enum here has its
// own json_enum.
inline auto json_enum(Format) {
  return json::enumeration<Format>("Format", {{Format::Legacy, "legacy"}, {Format::Default, "default"}, {Format::Both, "both"}});
}

enum class Side { Left, Right };
inline auto json_enum(Side) { return json::enumeration<Side>("Side", {{Side::Left, "Left"}, {Side::Right, "Right"}}); }

struct Function {
  std::string name;
  std::optional<std::string> description;
  json::Value parameters;
  static auto json_record() {
    return json::record("Function", json::required("name", &Function::name), json::field("description", &Function::description),
                        json::required("parameters", &Function::parameters));
  }
};

struct Tool {
  // Stored under the key "type", not under the member's name.
  std::string kind;
  Function function;
  static auto json_record() {
    return json::record("Tool", json::required("type", &Tool::kind), json::required("function", &Tool::function));
  }
};

// Every member is optional, so a setting left out stays distinct from one given as zero or as an
// empty string.
struct Settings {
  std::optional<std::string> system_prompt;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_tokens;
  std::optional<Format> format;
  std::optional<float> repeat_penalty;
  std::optional<json::Value> extra_args;
  std::optional<std::vector<Tool>> tools;
  static auto json_record() {
    return json::record("Settings", json::field("system_prompt", &Settings::system_prompt),
                        json::field("temperature", &Settings::temperature), json::field("max_tokens", &Settings::max_tokens),
                        json::field("format", &Settings::format), json::field("repeat_penalty", &Settings::repeat_penalty),
                        json::field("extra_args", &Settings::extra_args), json::field("tools", &Settings::tools));
  }
};

// Members are plain values with defaults, unlike those of Settings: a record that gives only
// chunk_size = 500 keeps overlap 0 and side Right.
struct Chunking {
  std::uint32_t chunk_size = 1000;
  std::uint32_t overlap = 0;
  Side side = Side::Right;
  static auto json_record() {
    return json::record("Chunking", json::field("chunk_size", &Chunking::chunk_size), json::field("overlap", &Chunking::overlap),
                        json::field("side", &Chunking::side));
  }
};

struct Step {
  // Absent is not the same as an empty object here: the first leaves no Chunking at all, the
  // second one made of defaults.
  std::optional<Chunking> chunk_config;
  std::optional<Settings> settings;
  bool enabled = true;
  static auto json_record() {
    return json::record("Step", json::field("chunk_config", &Step::chunk_config), json::field("settings", &Step::settings),
                        json::field("enabled", &Step::enabled));
  }
};

struct Limits {
  std::uint32_t max_batch_size = 32;
  static auto json_record() { return json::record("Limits", json::field("max_batch_size", &Limits::max_batch_size)); }
};

// A credential read from the keys the enclosing record leaves over: it claims every one of them.
struct Credential {
  // Empty stands for no key: write_flat then omits it, so an api_key read as "" is not written
  // back.
  std::string api_key;
};

// A record whose leftover keys go to a flattened credential, plus a flattened sub-record.
struct Remote {
  std::string model;
  std::string url = "https://example.invalid/v1";
  Limits limits;
  Credential credential;
  static auto json_record() {
    // The order of the two flattened members matters. Limits takes max_batch_size out of the
    // leftover keys first; Credential, which refuses any key but api_key, has to come last or it
    // would throw on max_batch_size.
    return json::record("Remote", json::required("model", &Remote::model), json::field("url", &Remote::url),
                        json::flatten(&Remote::limits), json::flatten(&Remote::credential));
  }
};

struct Strict {
  std::string a;
  std::optional<std::string> token;
  static auto json_record() {
    // With deny_unknown, a key other than "a" and "token" is an error. Only token is marked
    // secret.
    return json::record("Strict", json::field("a", &Strict::a), json::field("token", &Strict::token).secret()).deny_unknown();
  }
};

}  // namespace fixtures

template <>
struct ovra::json::Codec<fixtures::Credential> {
  static fixtures::Credential read(const Value& v, Reader& r) {
    // read_flat empties the object it is given, so it works on a copy of the const value.
    Value rest = v;
    fixtures::Credential c;
    read_flat(rest, c, r);
    return c;
  }
  static void read_flat(Value& rest, fixtures::Credential& out, Reader& r) {
    static constexpr std::string_view expected[] = {"api_key"};
    // Keys come in ascending byte order and the first bad one ends the read: {"api_key": 5,
    // "zone": 1} fails on the type of api_key, before zone is looked at.
    for (auto it = rest.begin(); it != rest.end(); ++it) {
      if (it.key() != "api_key") throw Error::unknown_field(it.key(), expected);
      if (!it.value().is_string()) throw Error::invalid_type(describe_kind(*it), "a string");
      out.api_key = it.value().get<std::string>();
    }
    (void)r;
    // Cleared only after the loop, which keeps its iterators valid, and only when every key was
    // accepted. The enclosing record then finds no leftover keys.
    rest.clear();
  }
  static void write(const fixtures::Credential& c, Value& out) {
    out = Value::object();
    // Shares write_flat with the flattened case, which adds to an object that already exists;
    // hence the fresh object above. An empty credential is written as {}.
    write_flat(c, out);
  }
  static void write_flat(const fixtures::Credential& c, Value& out) {
    if (!c.api_key.empty()) out["api_key"] = c.api_key;
  }
  static std::string expecting() { return "struct Credential"; }
};
