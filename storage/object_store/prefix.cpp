// The prefix-scoping wrapper's listing.
#include "storage/object_store/prefix.hpp"

namespace ovra::storage {

namespace {

class StrippingStream final : public ListStream {
 public:
  StrippingStream(std::unique_ptr<ListStream> inner, Path prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  std::optional<ListItem> next() override {
    while (auto item = inner_->next()) {
      if (!*item) return item;
      // The inner listing is asked for the prefix only, but a store may answer with a wider page.
      auto rest = (*item)->location.strip_prefix(prefix_);
      if (!rest) continue;
      (*item)->location = std::move(*rest);
      return item;
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<ListStream> inner_;
  Path prefix_;
};

}  // namespace

std::unique_ptr<ListStream> PrefixStore::list(const std::optional<Path>& prefix) {
  Path full = prefix ? prefix_.join(*prefix) : prefix_;
  return std::make_unique<StrippingStream>(inner_->list(full.empty() ? std::nullopt : std::optional<Path>(full)), prefix_);
}

}  // namespace ovra::storage
