// Envelopes: pushes, typed views and the batch iterator.
#include "pipeline_exec/envelope.hpp"

#include <algorithm>
#include <iterator>

namespace ovra {

// Leaves this id untouched: parts [3] extended by 1 give a new id with [3, 1].
EnvelopeId EnvelopeId::clone_with_part_id(std::int64_t part_id) const {
  EnvelopeId out{source_id, part_ids};
  out.part_ids.push_back(part_id);
  return out;
}

Envelope Envelope::empty(EnvelopeType type) {
  switch (type) {
    case EnvelopeType::Text:
      return text();
    case EnvelopeType::Bytes:
      return bytes();
    case EnvelopeType::Vector:
      break;
  }
  return vectors();
}

std::size_t Envelope::size() const noexcept {
  return std::visit([](const auto& v) { return v.items.size(); }, v_);
}

namespace {

template <class Items, class T>
std::expected<void, OVRAError> push(Envelope::Variant& v, EnvelopeType pushed, EnvelopeId&& id, T&& payload) {
  // Selects by the item struct, not the payload type; text and bytes are both std::string, and
  // only their separate structs keep them apart.
  if (auto* items = std::get_if<Items>(&v)) {
    items->items.emplace_back(std::move(id), std::move(payload));
    return {};
  }
  // The cast relies on EnvelopeType and Variant listing the kinds in the same order: 0 is text, 1
  // bytes, 2 vectors. Reordering one alone would misreport kinds here and in type().
  return std::unexpected(OVRAError(error::TypeMismatch{pushed, static_cast<EnvelopeType>(v.index())}));
}

template <class Items>
auto view(const Envelope& e, const char* expected)
    -> std::expected<std::span<const typename decltype(Items::items)::value_type>, OVRAError> {
  // The span borrows the envelope's storage, so it must not outlive the envelope or be used after
  // a push, which may reallocate.
  if (const auto* items = std::get_if<Items>(&e.variant())) return std::span(items->items);
  return std::unexpected(OVRAError(error::InvalidEnvelopeTypeForTask{std::string("expected ") + expected}));
}

}  // namespace

std::expected<void, OVRAError> Envelope::push_text(EnvelopeId id, std::string text) {
  return push<TextItems>(v_, EnvelopeType::Text, std::move(id), std::move(text));
}

std::expected<void, OVRAError> Envelope::push_bytes(EnvelopeId id, Bytes bytes) {
  return push<BytesItems>(v_, EnvelopeType::Bytes, std::move(id), std::move(bytes));
}

std::expected<void, OVRAError> Envelope::push_vector(EnvelopeId id, FloatVector vector) {
  return push<VectorItems>(v_, EnvelopeType::Vector, std::move(id), std::move(vector));
}

std::vector<const EnvelopeId*> Envelope::ids() const {
  std::vector<const EnvelopeId*> out;
  out.reserve(size());
  std::visit(
      [&](const auto& v) {
        // These pointers refer into the items and become invalid when a push reallocates them.
        for (const auto& item : v.items) out.push_back(&item.first);
      },
      v_);
  return out;
}

std::expected<void, OVRAError> push_optional_vector(Envelope& output, const EnvelopeId& input,
                                                    std::optional<FloatVector> vector) {
  // Success is returned before the output's kind is looked at, so a missing vector never causes a
  // type mismatch.
  if (!vector) return {};
  return output.push_vector(input.clone_with_part_id(0), std::move(*vector));
}

std::expected<std::span<const std::pair<EnvelopeId, std::string>>, OVRAError> EnvelopeInput<std::string>::extract(
    const Envelope& e) {
  return view<TextItems>(e, "Text");
}

std::expected<std::span<const std::pair<EnvelopeId, Bytes>>, OVRAError> EnvelopeInput<BytesPayload>::extract(
    const Envelope& e) {
  return view<BytesItems>(e, "Bytes");
}

std::expected<std::span<const std::pair<EnvelopeId, FloatVector>>, OVRAError> EnvelopeInput<FloatVector>::extract(
    const Envelope& e) {
  return view<VectorItems>(e, "Vector");
}

EnvelopeBatchIter::EnvelopeBatchIter(Envelope envelope, std::size_t batch_size) : state_(Whole{}) {
  if (envelope.size() <= 1) {
    state_ = Whole{std::move(envelope)};
    return;
  }
  // A size of 0 would take nothing and never advance, so next() would return empty batches
  // forever.
  std::size_t size = std::max<std::size_t>(batch_size, 1);
  std::visit(
      [&]<class Items>(Items& items) {
        state_ = Batched<Items>{size, std::move(items)};
      },
      envelope.variant());
}

std::optional<Envelope> EnvelopeBatchIter::next() {
  return std::visit(
      [&]<class S>(S& state) -> std::optional<Envelope> {
        if constexpr (std::is_same_v<S, Whole>) {
          std::optional<Envelope> out = std::move(state.envelope);
          // Moving out of an optional leaves it engaged; without the reset a second call would
          // return a hollow envelope instead of ending. An empty envelope is thus still delivered
          // once.
          state.envelope.reset();
          return out;
        } else {
          auto& all = state.items.items;
          if (state.position >= all.size()) return std::nullopt;
          // The last batch takes what is left: 5 items at size 2 come out as 2, 2 and 1.
          std::size_t take = std::min(state.batch_size, all.size() - state.position);
          decltype(state.items) batch;
          batch.items.reserve(take);
          auto first = all.begin() + static_cast<std::ptrdiff_t>(state.position);
          std::move(first, first + static_cast<std::ptrdiff_t>(take), std::back_inserter(batch.items));
          state.position += take;
          // Once everything has been handed out the emptied shells go too.
          if (state.position == all.size()) {
            // With the vector empty and the position back at 0, the check at the top of this
            // branch still ends each later call.
            all.clear();
            all.shrink_to_fit();
            state.position = 0;
          }
          return Envelope(std::move(batch));
        }
      },
      state_);
}

std::string generate_volume_key(const std::string& source_id, std::span<const std::int64_t> part_ids) {
  if (part_ids.empty()) return source_id;
  std::string out = source_id + ".part.";
  for (std::size_t i = 0; i < part_ids.size(); ++i) {
    // The separator keeps different ids apart: [1, 12] gives "1.12" and [11, 2] gives "11.2".
    if (i) out += '.';
    out += std::to_string(part_ids[i]);
  }
  return out;
}

}  // namespace ovra
