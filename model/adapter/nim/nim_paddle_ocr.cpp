// NIM PaddleOCR: one blocking request per batch, the answer read into its records.
#include "model/adapter/nim/nim_paddle_ocr.hpp"

#include "common/json/text.hpp"
#include "common/json/write.hpp"
#include "runtime/egress/client.hpp"
#include "model/remote/auth_header.hpp"
#include "model/remote/image_data_url.hpp"
#include "model/remote/one_request.hpp"

#include <format>

namespace ovra::model {

namespace {

constexpr std::string_view unreadable_answer = "Failed to parse OCR response JSON";

}  // namespace

// One entry per detection, including those with empty text, so positions match text_detections.
// Confidences and boxes are left out.
std::vector<std::string> NimPaddleOcrResponseItem::get_prediction_texts() const {
  std::vector<std::string> out;
  out.reserve(text_detections.size());
  for (const auto& d : text_detections) out.push_back(d.text_prediction.text);
  return out;
}

// Only the URL and the authorization are taken from the configuration, since the request body
// names no model.
ModelResult<std::unique_ptr<NimPaddleOcrAdapter>> NimPaddleOcrAdapter::create(Model model) {
  auto config = NimOcrConfig::from_configuration(std::move(model.options));
  if (!config) return std::unexpected(ModelError(std::move(config.error())));
  return std::make_unique<NimPaddleOcrAdapter>(std::move(config->url), std::move(config->auth));
}

ModelResult<std::vector<NimPaddleOcrResponseItem>> NimPaddleOcrAdapter::request(
    std::vector<std::string> data_urls) const {
  runtime::egress::EgressBlockingClient client;
  // Fetched before the body is built, so missing authorization ends the call without any request.
  auto authorization = auth::get_auth_header(auth_);
  if (!authorization) return std::unexpected(std::move(authorization.error()));
  json::Value input = json::Value::array();
  // The URLs are moved into the body because each holds a whole image in base64; the vector was
  // taken by value for this and is spent afterwards. Input i is image i of the batch.
  for (auto& url : data_urls) input.push_back({{"type", "image_url"}, {"url", std::move(url)}});
  const json::Value body = {{"input", std::move(input)}};
  auto post = client.post(url_);
  if (!post) return std::unexpected(ModelError(std::move(post.error())));
  post->header("Content-Type", "application/json")
      .header("Authorization", std::move(*authorization))
      .body(json::compact(body));
  const remote::Sent sent{url_, body};
  // A body that cannot be received carries the same words as one that cannot be read further down.
  auto response = remote::received(post->send(), sent, unreadable_answer);
  if (!response) return std::unexpected(std::move(response.error()));
  // 429 is a status like any other here.
  if (auto failed = remote::status_error(*response, sent, remote::StatusWords::CodeAndReason, false))
    return std::unexpected(*failed);
  // Read from the text, so that a key given twice is refused rather than the last one kept.
  auto answer = json::from_text<NimPaddleOcrResponse>(response->body);
  // The record reader's error is passed along with the request, so the message can say what in the
  // answer did not fit.
  if (!answer) return std::unexpected(remote::unreadable_body(sent, unreadable_answer, answer.error()));
  // Only the items are handed on. The usage part is dropped, yet it must be present, because the
  // record declares it as required.
  return std::move(answer->data);
}

ModelResult<std::vector<std::vector<std::string>>> NimPaddleOcrAdapter::perform_ocr_batch(
    ImageInputs images) const {
  // Every image is encoded before the single request goes out, so the whole batch is held in
  // memory as base64, about four characters for each three bytes.
  std::vector<std::string> urls;
  urls.reserve(images.size());
  for (auto& reader : images) {
    auto format = remote::recognise_format(*reader);
    if (!format) return std::unexpected(std::move(format.error()));
    if (!*format) return std::unexpected(ModelError("Failed to guess image format"));
    // Being recognised is not enough: another known format is refused here, and its MIME type is
    // named in the error, which tells it apart from an image that could not be identified.
    if (**format != image::ImageFormat::Png && **format != image::ImageFormat::Jpeg)
      return std::unexpected(
          ModelError(std::format("Unsupported image format: `{}`", image::mime_type(**format))));
    auto url = remote::data_url(*reader, image::mime_type(**format));
    if (!url) return std::unexpected(std::move(url.error()));
    urls.push_back(std::move(*url));
  }
  // An empty batch is not a special case: it still sends a request, with "input" as an empty
  // array.
  auto items = request(std::move(urls));
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<std::vector<std::string>> out;
  out.reserve(items->size());
  // An item without detections gives an empty list instead of being skipped, so the lists keep the
  // positions of the items.
  for (const auto& item : *items) out.push_back(item.get_prediction_texts());
  return out;
}

}  // namespace ovra::model
