// BERT text encoders from the hub, run in the server process: the mean of the last hidden states
// over the padded batch, L2-normalised.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"
#include "model/config/local_configs.hpp"
#include "model/tensor/bert_encoder.hpp"
#include "model/tokenizer/tokenizer.hpp"

#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace ovra::model {

class BertLocalAdapter final : public TextEncoderAdapter {
 public:
  static ModelResult<std::unique_ptr<BertLocalAdapter>> create(Model model);

  BertLocalAdapter(tensor::BertEncoder encoder, tokenizer::Tokenizer tok)
      : encoder_(std::move(encoder)), tokenizer_(std::move(tok)) {}

  ModelResult<std::size_t> dims() const override { return encoder_.shape().hidden_size; }
  // Queries are embedded as documents are.
  ModelResult<std::vector<Embedding>> encode_batch(std::span<const std::string_view> texts) const override;

 private:
  tensor::BertEncoder encoder_;
  tokenizer::Tokenizer tokenizer_;
};

}  // namespace ovra::model
