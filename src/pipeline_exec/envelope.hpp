// The batch that travels through a pipeline: items all of one kind (text, bytes or vectors), each
// with the identity of the source item it came from and its place among the pieces that splitting
// steps cut from it. Server-free.
#pragma once

#include "error.hpp"
#include "pipeline_common/kinds.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ovra {

// One item's identity: the source item's id, and one entry per step the item passed (its 0-based
// position among the outputs that step made from its input). Steps copy ids, never share them.
struct EnvelopeId {
  std::string source_id;
  std::vector<std::int64_t> part_ids;

  EnvelopeId clone_with_part_id(std::int64_t part_id) const;
  bool operator==(const EnvelopeId&) const = default;
};

using Bytes = std::string;
using FloatVector = std::vector<float>;

template <class T>
using EnvelopeItems = std::vector<std::pair<EnvelopeId, T>>;

struct TextItems {
  EnvelopeItems<std::string> items;
};
struct BytesItems {
  EnvelopeItems<Bytes> items;
};
struct VectorItems {
  EnvelopeItems<FloatVector> items;
};

class Envelope {
 public:
  using Variant = std::variant<TextItems, BytesItems, VectorItems>;

  // An empty envelope of each kind: where every step's output starts.
  static Envelope text() { return Envelope(TextItems{}); }
  static Envelope bytes() { return Envelope(BytesItems{}); }
  static Envelope vectors() { return Envelope(VectorItems{}); }
  static Envelope empty(EnvelopeType type);

  explicit Envelope(TextItems items) : v_(std::move(items)) {}
  explicit Envelope(BytesItems items) : v_(std::move(items)) {}
  explicit Envelope(VectorItems items) : v_(std::move(items)) {}

  EnvelopeType type() const noexcept { return static_cast<EnvelopeType>(v_.index()); }
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }

  // Appends to an envelope of the payload's kind; any other kind is TypeMismatch (the pushed kind,
  // then the envelope's) and leaves the envelope as it was.
  std::expected<void, OVRAError> push_text(EnvelopeId id, std::string text);
  std::expected<void, OVRAError> push_bytes(EnvelopeId id, Bytes bytes);
  std::expected<void, OVRAError> push_vector(EnvelopeId id, FloatVector vector);

  // Every item's id, whatever the kind, in order.
  std::vector<const EnvelopeId*> ids() const;

  Variant& variant() noexcept { return v_; }
  const Variant& variant() const noexcept { return v_; }

 private:
  Variant v_;
};

// An embedding step's result for one input item: nothing for none; otherwise the vector with the
// input's id extended by 0, onto a Vector envelope only.
std::expected<void, OVRAError> push_optional_vector(Envelope& output, const EnvelopeId& input,
                                                    std::optional<FloatVector> vector);

// A read-only view of an envelope's items of one payload kind, or InvalidEnvelopeTypeForTask
// ("expected Text" / "expected Bytes" / "expected Vector").
template <class T>
struct EnvelopeInput;

template <>
struct EnvelopeInput<std::string> {
  static std::expected<std::span<const std::pair<EnvelopeId, std::string>>, OVRAError> extract(const Envelope& e);
};
// Bytes share std::string with text; the tag tells them apart.
struct BytesPayload {};
template <>
struct EnvelopeInput<BytesPayload> {
  static std::expected<std::span<const std::pair<EnvelopeId, Bytes>>, OVRAError> extract(const Envelope& e);
};
template <>
struct EnvelopeInput<FloatVector> {
  static std::expected<std::span<const std::pair<EnvelopeId, FloatVector>>, OVRAError> extract(const Envelope& e);
};

// Consumes an envelope and hands it out in sub-envelopes of at most `batch_size` items (0 counts as
// 1), moving the items. An envelope of 0 or 1 items comes out once, whole.
class EnvelopeBatchIter {
 public:
  EnvelopeBatchIter(Envelope envelope, std::size_t batch_size);

  std::optional<Envelope> next();

 private:
  struct Whole {
    std::optional<Envelope> envelope;
  };
  template <class Items>
  struct Batched {
    std::size_t batch_size;
    Items items;
    std::size_t position = 0;
  };
  std::variant<Whole, Batched<TextItems>, Batched<BytesItems>, Batched<VectorItems>> state_;
};

// The object key of an item written to a volume: the source id, then ".part." and the part ids
// joined by "." when it has any ("reports/q1.pdf" with [3, 1] is "reports/q1.pdf.part.3.1").
std::string generate_volume_key(const std::string& source_id, std::span<const std::int64_t> part_ids);

}  // namespace ovra
