// Typed JSON records: one declaration per record gives plain reading (defaults, optionals, null =
// unset), strict reading (unknown and dropped keys reported by dotted path, see json/strict.hpp),
// flattening of sub-records, the positional array form, enums by variant name and writing without
// nulls. Messages are the JSON reader's ("invalid type: {}, expected {}", "missing field `{}`", ...).
//
// Declaring a record:
//
//   struct TlsConfig {
//     std::optional<bool> insecure_skip_verify;      // absent or null: unset; left out when written
//     std::optional<std::string> ca_path;
//     static auto json_record() {
//       return json::record("TlsConfig",             // expectation "struct TlsConfig"
//                           json::field("insecure_skip_verify", &TlsConfig::insecure_skip_verify),
//                           json::field("ca_path", &TlsConfig::ca_path));
//     }
//   };
//
//   struct EmbeddingsConfig {
//     std::string model = "text-embedding-3-small";  // json::field: absent keeps this default
//     std::uint64_t max_batch_size = 50000;
//     std::optional<TlsConfig> tls_config;
//     Auth auth;                                     // its keys stand beside the record's own
//     static auto json_record() {
//       return json::record("EmbeddingsConfig", json::field("model", &EmbeddingsConfig::model),
//                           json::field("max_batch_size", &EmbeddingsConfig::max_batch_size),
//                           json::field("tls_config", &EmbeddingsConfig::tls_config),
//                           json::flatten(&EmbeddingsConfig::auth));
//     }
//   };
//
// json::required("model", &T::model) makes a key mandatory ("missing field `model`");
// .secret() on a field keeps its value out of messages; .deny_unknown() on the record refuses keys
// it does not define ("unknown field `x`, expected one of `a`, `b`") instead of skipping them.
// A record without flattened members also reads the array form [field0, field1, ...], of exactly
// its length unless .allow_short_array() lets it stop early.
//
// An enum is declared by a function found by argument-dependent lookup:
//
//   enum class MaxTokensFormat { Legacy, Default, Both };
//   inline auto json_enum(MaxTokensFormat) {
//     return json::enumeration<MaxTokensFormat>("MaxTokensFormat",
//         {{MaxTokensFormat::Legacy, "legacy"}, {MaxTokensFormat::Default, "default"}, {MaxTokensFormat::Both, "both"}});
//   }
//
// Any other type gets its reading and writing from a specialisation of json::Codec<T> (read,
// write, expecting; read_flat and write_flat when it may be flattened). Entry points:
// json::from_value<T>, json::to_value, and json::strict_from_value<T> in json/strict.hpp.
#pragma once

#include "common/json/error.hpp"
#include "ovra/cpp_only.hpp"

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ovra::json {

// The state of one read: where in the value it is, and (for strict reading) where to put the keys
// that a record skipped.
class Reader {
 public:
  Reader() = default;
  // `tagged_variants` (optional) collects where an enum was given as {"variant": null}.
  explicit Reader(std::vector<std::string>* unknown_keys, std::vector<std::string>* tagged_variants = nullptr)
      : unknown_(unknown_keys), tagged_(tagged_variants) {}

  // Keys that JSON text held more than once (dotted paths), which a record refuses as
  // "duplicate field" when it defines them; a parsed value holds only the last of them. Every key
  // a record reads is looked up here, so they are kept in a set.
  void set_duplicates(const std::vector<std::string>* duplicates);
  bool is_duplicate(std::string_view key) const;

  // Enters an object key or array index for the lifetime of the returned guard.
  class Step {
   public:
    explicit Step(Reader& r) : r_(r) {}
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step() { r_.path_.pop_back(); }

   private:
    Reader& r_;
  };
  [[nodiscard]] Step at(std::string_view key) {
    path_.emplace_back(key);
    return Step(*this);
  }
  [[nodiscard]] Step at(std::size_t index) {
    path_.push_back(std::to_string(index));
    return Step(*this);
  }

  // A key that the record at the current place does not define and skipped.
  void skipped_key(std::string_view key);

  // The key of an enum given in its tagged form {"variant": null}: read, though writing gives the
  // bare name, so strict reading must not take it for a dropped key.
  void tagged_variant(std::string_view key);

  // Reads a value taken whole (an untagged choice): keys skipped inside it are not recorded, and
  // its messages describe values only by kind while `hide` is set.
  class Mode {
   public:
    Mode(Reader& r, std::vector<std::string>* unknown, bool hide) : r_(r), unknown_(r.unknown_), hide_(r.hide_) {
      r.unknown_ = unknown;
      r.hide_ = hide;
    }
    Mode(const Mode&) = delete;
    Mode& operator=(const Mode&) = delete;
    ~Mode() {
      r_.unknown_ = unknown_;
      r_.hide_ = hide_;
    }

   private:
    Reader& r_;
    std::vector<std::string>* unknown_;
    bool hide_;
  };
  [[nodiscard]] Mode untracked() { return Mode(*this, nullptr, hide_); }
  [[nodiscard]] Mode hiding_values() { return Mode(*this, unknown_, true); }

  // The reader's description of a found value (only its kind while values are hidden).
  std::string found(const Value& v) const { return hide_ ? describe_kind(v) : describe(v); }
  Error invalid_type(const Value& v, std::string_view expected) const { return Error::invalid_type(found(v), expected); }
  Error invalid_value(const Value& v, std::string_view expected) const { return Error::invalid_value(found(v), expected); }

  const std::vector<std::string>& path() const noexcept { return path_; }

 private:
  std::vector<std::string> path_;
  std::vector<std::string>* unknown_ = nullptr;
  std::vector<std::string>* tagged_ = nullptr;
  std::unordered_set<std::string> duplicates_;
  bool hide_ = false;
};

// Reading and writing of one type. Reading throws json::Error; the entry points turn it into a
// value. Specialise it for types that are neither records, enums nor the built-in kinds.
template <class T>
struct Codec;

// --- record declarations ----------------------------------------------------------------------

template <class T, class M>
struct Field {
  std::string_view key;
  M T::* member;
  bool required = false;
  bool hide = false;

  // Messages about this field's value name only its kind, never the value.
  constexpr Field secret() const {
    Field f = *this;
    f.hide = true;
    return f;
  }
};

template <class T, class M>
struct Flatten {
  M T::* member;
};

template <class T, class... F>
struct Record {
  std::string_view name;
  std::tuple<F...> fields;
  bool deny = false;
  bool short_array = false;

  // Refuse keys the record does not define instead of skipping them.
  constexpr Record deny_unknown() const {
    Record r = *this;
    r.deny = true;
    return r;
  }

  // Accept a positional array that stops early: the fields it leaves out keep their defaults.
  constexpr Record allow_short_array() const {
    Record r = *this;
    r.short_array = true;
    return r;
  }
};

// A key of the record. Absent: the value the record's default constructor gives (std::nullopt for
// an optional member); null: unset for an optional member, a type error otherwise.
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::* member) {
  return {key, member, false, false};
}

// A key that must be present ("missing field `{}`"); an optional member may still be null.
template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::* member) {
  return {key, member, true, false};
}

// A member whose own keys stand at the top level of this record's object.
template <class T, class M>
constexpr Flatten<T, M> flatten(M T::* member) {
  return {member};
}

namespace detail {
template <class F>
struct owner;
template <class T, class M>
struct owner<Field<T, M>> {
  using type = T;
};
template <class T, class M>
struct owner<Flatten<T, M>> {
  using type = T;
};
}  // namespace detail

// The record's name (its expectation is "struct " + name) and its members in declared order.
template <class F0, class... F>
constexpr Record<typename detail::owner<F0>::type, F0, F...> record(std::string_view name, F0 first, F... rest) {
  return {name, std::tuple<F0, F...>(first, rest...), false, false};
}

template <class T>
concept DeclaredRecord = requires { T::json_record(); };

// Calls fn(member) for each member that T::json_record() declares, in declared order, so that
// other forms of a record (a binary one, a field-by-field merge) follow the same one list.
template <DeclaredRecord T, class Fn>
void for_each_member(Fn&& fn) {
  std::apply([&](const auto&... m) { (fn(m), ...); }, T::json_record().fields);
}

template <DeclaredRecord T>
inline constexpr std::size_t member_count = std::tuple_size_v<decltype(T::json_record().fields)>;

template <class E>
struct Enum {
  std::string_view name;
  std::vector<std::pair<E, std::string_view>> variants;
};

template <class E>
Enum<E> enumeration(std::string_view name, std::initializer_list<std::pair<E, std::string_view>> variants) {
  return {name, variants};
}

template <class E>
concept DeclaredEnum = std::is_enum_v<E> && requires(E e) { json_enum(e); };

// --- entry points -----------------------------------------------------------------------------

// Reads a T from a JSON value, skipping keys that records do not define.
template <class T>
std::expected<T, Error> from_value(const Value& value);

// Writes a T; optional members that are unset are left out, never written as null.
template <class T>
Value to_value(const T& x);

// --- built-in kinds ---------------------------------------------------------------------------

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <>
struct Codec<bool> {
  static bool read(const Value& v, Reader& r) {
    if (!v.is_boolean()) throw r.invalid_type(v, expecting());
    return v.get<bool>();
  }
  static void write(bool x, Value& out) { out = x; }
  static std::string expecting() { return "a boolean"; }
};

template <>
struct Codec<std::string> {
  static std::string read(const Value& v, Reader& r) {
    if (!v.is_string()) throw r.invalid_type(v, expecting());
    return v.get<std::string>();
  }
  static void write(const std::string& x, Value& out) { out = x; }
  static std::string expecting() { return "a string"; }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static I read(const Value& v, Reader& r) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) throw r.invalid_value(v, expecting());
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<I>::max()) throw r.invalid_value(v, expecting());
      } else {
        if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max()) throw r.invalid_value(v, expecting());
      }
      return static_cast<I>(i);
    }
    throw r.invalid_type(v, expecting());
  }
  static void write(I x, Value& out) { out = x; }
  static std::string expecting() { return std::string(detail::integer_name<I>()); }
};

template <class F>
  requires std::is_floating_point_v<F>
struct Codec<F> {
  static F read(const Value& v, Reader& r) {
    if (!v.is_number()) throw r.invalid_type(v, expecting());
    return static_cast<F>(v.get<double>());
  }
  static void write(F x, Value& out) {
    if (std::isfinite(x))
      out = static_cast<double>(x);
    else
      out = nullptr;
  }
  static std::string expecting() { return sizeof(F) == 4 ? "f32" : "f64"; }
};

// Any JSON value, null included, taken whole: nothing inside it is ever reported.
template <>
struct Codec<Value> {
  static Value read(const Value& v, Reader&) { return v; }
  static void write(const Value& x, Value& out) { out = x; }
  static std::string expecting() { return "any valid JSON value"; }
};

// null: unset. Wrapper levels add nothing to the path.
template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> read(const Value& v, Reader& r) {
    if (v.is_null()) return std::nullopt;
    return Codec<T>::read(v, r);
  }
  static void write(const std::optional<T>& x, Value& out) {
    if (x)
      Codec<T>::write(*x, out);
    else
      out = nullptr;
  }
  static std::string expecting() { return "option"; }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> read(const Value& v, Reader& r) {
    if (!v.is_array()) throw r.invalid_type(v, expecting());
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto step = r.at(i);
      out.push_back(Codec<T>::read(v[i], r));
    }
    return out;
  }
  static void write(const std::vector<T>& x, Value& out) {
    out = Value::array();
    for (const auto& e : x) Codec<T>::write(e, out.emplace_back());
  }
  static std::string expecting() { return "a sequence"; }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::map<std::string, T> read(const Value& v, Reader& r) {
    if (!v.is_object()) throw r.invalid_type(v, expecting());
    std::map<std::string, T> out;
    for (const auto& [k, e] : v.items()) {
      auto step = r.at(k);
      out.emplace(k, Codec<T>::read(e, r));
    }
    return out;
  }
  static void write(const std::map<std::string, T>& x, Value& out) {
    out = Value::object();
    for (const auto& [k, e] : x) Codec<T>::write(e, out[k]);
  }
  static std::string expecting() { return "a map"; }
};

// --- enums: a variant by its name, or an object {name: null} ----------------------------------

template <DeclaredEnum E>
struct Codec<E> {
  static auto decl() { return json_enum(E{}); }

  static std::vector<std::string_view> names() {
    std::vector<std::string_view> n;
    for (const auto& [_, name] : decl().variants) n.push_back(name);
    return n;
  }
  static E by_name(std::string_view s) {
    for (const auto& [e, name] : decl().variants)
      if (name == s) return e;
    auto n = names();
    throw Error::unknown_variant(s, n);
  }
  static E read(const Value& v, Reader& r) {
    if (v.is_string()) return by_name(v.get_ref<const std::string&>());
    if (v.is_object()) {
      if (v.size() != 1) throw r.invalid_value(v, "map with a single key");
      auto it = v.begin();
      E e = by_name(it.key());
      if (!it.value().is_null()) throw r.invalid_type(it.value(), "unit variant");
      r.tagged_variant(it.key());
      return e;
    }
    throw r.invalid_type(v, "string or map");
  }
  static std::string_view name_of(E e) {
    for (const auto& [x, name] : decl().variants)
      if (x == e) return name;
    return {};
  }
  static void write(E e, Value& out) { out = std::string(name_of(e)); }
  static std::string expecting() { return "enum " + std::string(decl().name); }
};

// --- records ----------------------------------------------------------------------------------

namespace detail {

template <class F>
struct is_flatten : std::false_type {};
template <class T, class M>
struct is_flatten<Flatten<T, M>> : std::true_type {};

template <class M>
M read_member(const Value& v, Reader& r, bool hide) {
  if (hide) {
    auto mode = r.hiding_values();
    return Codec<M>::read(v, r);
  }
  return Codec<M>::read(v, r);
}

template <class D>
struct has_flatten : std::false_type {};
template <class T, class... F>
struct has_flatten<Record<T, F...>> : std::bool_constant<(is_flatten<F>::value || ... || false)> {};

}  // namespace detail

template <DeclaredRecord T>
struct Codec<T> {
  static auto decl() { return T::json_record(); }
  using Decl = decltype(T::json_record());

  template <class Fn>
  static void each(const Decl& d, Fn&& fn) {
    std::apply([&](const auto&... f) { (fn(f), ...); }, d.fields);
  }

  static constexpr bool has_flatten() { return detail::has_flatten<Decl>::value; }

  static std::vector<std::string_view> keys(const Decl& d) {
    std::vector<std::string_view> k;
    each(d, [&](const auto& f) {
      if constexpr (!detail::is_flatten<std::remove_cvref_t<decltype(f)>>::value) k.push_back(f.key);
    });
    return k;
  }

  static std::string expecting() { return "struct " + std::string(decl().name); }

  static T read(const Value& v, Reader& r) {
    const auto d = decl();
    if (v.is_object()) return read_object(d, v, r);
    if (v.is_array() && !has_flatten()) return read_array(d, v, r);
    throw r.invalid_type(v, expecting());
  }

  static T read_object(const Decl& d, const Value& v, Reader& r) {
    T out{};
    constexpr std::size_t n = std::tuple_size_v<decltype(d.fields)>;
    std::array<bool, n> seen{};
    Value rest = Value::object();
    for (const auto& [k, e] : v.items()) {
      std::size_t i = 0, hit = n;
      each(d, [&](const auto& f) {
        if constexpr (!detail::is_flatten<std::remove_cvref_t<decltype(f)>>::value) {
          if (hit == n && f.key == k) {
            hit = i;
            if (r.is_duplicate(k)) throw Error::duplicate_field(k);
            auto step = r.at(k);
            out.*(f.member) = detail::read_member<std::remove_cvref_t<decltype(out.*(f.member))>>(e, r, f.hide);
          }
        }
        ++i;
      });
      if (hit != n) {
        seen[hit] = true;
      } else if (has_flatten()) {
        rest[k] = e;
      } else if (d.deny) {
        auto expected = keys(d);
        throw Error::unknown_field(k, expected);
      } else {
        r.skipped_key(k);
      }
    }
    std::size_t i = 0;
    each(d, [&](const auto& f) {
      if constexpr (!detail::is_flatten<std::remove_cvref_t<decltype(f)>>::value) {
        if (f.required && !seen[i]) throw Error::missing_field(f.key);
      }
      ++i;
    });
    if constexpr (has_flatten()) {
      each(d, [&](const auto& f) {
        if constexpr (detail::is_flatten<std::remove_cvref_t<decltype(f)>>::value) {
          using M = std::remove_cvref_t<decltype(out.*(f.member))>;
          Codec<M>::read_flat(rest, out.*(f.member), r);
        }
      });
      if (d.deny && !rest.empty()) {
        auto expected = keys(d);
        throw Error::unknown_field(rest.begin().key(), expected);
      }
      // Keys no flattened member took are dropped here; strict reading finds them by comparison.
    }
    return out;
  }

  static T read_array(const Decl& d, const Value& v, Reader& r) {
    T out{};
    constexpr std::size_t n = std::tuple_size_v<decltype(d.fields)>;
    std::size_t i = 0;
    each(d, [&](const auto& f) {
      if constexpr (!detail::is_flatten<std::remove_cvref_t<decltype(f)>>::value) {
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        if (i < v.size()) {
          auto step = r.at(i);
          out.*(f.member) = detail::read_member<M>(v[i], r, f.hide);
        } else if (!d.short_array) {
          throw Error::invalid_length(v.size(), expecting() + " with " + std::to_string(n) + " elements");
        }
      }
      ++i;
    });
    if (v.size() > n) throw Error::invalid_length(v.size(), "fewer elements in array");
    return out;
  }

  // Takes this record's own keys out of `rest`, the keys an enclosing record did not define.
  static void read_flat(Value& rest, T& out, Reader& r) {
    const auto d = decl();
    each(d, [&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      if constexpr (detail::is_flatten<F>::value) {
        Codec<M>::read_flat(rest, out.*(f.member), r);
      } else {
        auto it = rest.find(f.key);
        if (it == rest.end()) {
          if (f.required) throw Error::missing_field(f.key);
          return;
        }
        {
          auto step = r.at(f.key);
          out.*(f.member) = detail::read_member<M>(*it, r, f.hide);
        }
        rest.erase(it);
      }
    });
  }

  static void write(const T& x, Value& out) {
    out = Value::object();
    write_flat(x, out);
  }

  static void write_flat(const T& x, Value& out) {
    const auto d = decl();
    each(d, [&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      using M = std::remove_cvref_t<decltype(x.*(f.member))>;
      if constexpr (detail::is_flatten<F>::value) {
        Codec<M>::write_flat(x.*(f.member), out);
      } else if constexpr (detail::is_optional<M>::value) {
        if (x.*(f.member)) Codec<M>::write(x.*(f.member), out[std::string(f.key)]);
      } else {
        Codec<M>::write(x.*(f.member), out[std::string(f.key)]);
      }
    });
  }
};

// --- entry points -----------------------------------------------------------------------------

template <class T>
std::expected<T, Error> from_value(const Value& value) {
  Reader r;
  try {
    return Codec<T>::read(value, r);
  } catch (Error& e) {
    return std::unexpected(std::move(e));
  }
}

template <class T>
Value to_value(const T& x) {
  Value out;
  Codec<T>::write(x, out);
  return out;
}

}  // namespace ovra::json
