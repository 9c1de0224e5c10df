// Text recognition through an NVIDIA NIM PaddleOCR service: every image of a batch (PNG or JPEG) as
// a base64 data URL in one request; per item of the answer, the texts of its detections.
#pragma once
#include "ovra/cpp_only.hpp"

#include "common/json/record.hpp"
#include "model/capability/adapters.hpp"
#include "model/config/remote_configs.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovra::model {

// The answer's records, read strictly: a missing required key, a wrong type or a key given twice
// makes the whole answer unreadable; unknown keys are ignored.
struct Point {
  double x = 0, y = 0;
  static auto json_record() {
    return json::record("Point", json::required("x", &Point::x), json::required("y", &Point::y));
  }
};

struct BoundingBox {
  std::vector<Point> points;
  std::optional<double> confidence;
  static auto json_record() {
    return json::record("BoundingBox", json::required("points", &BoundingBox::points),
                        json::field("confidence", &BoundingBox::confidence));
  }
};

struct TextPrediction {
  std::string text;
  std::optional<double> confidence;
  static auto json_record() {
    return json::record("TextPrediction", json::required("text", &TextPrediction::text),
                        json::field("confidence", &TextPrediction::confidence));
  }
};

struct TextDetection {
  TextPrediction text_prediction;
  BoundingBox bounding_box;
  static auto json_record() {
    return json::record("TextDetection", json::required("text_prediction", &TextDetection::text_prediction),
                        json::required("bounding_box", &TextDetection::bounding_box));
  }
};

struct NimPaddleOcrResponseItem {
  std::uint64_t index = 0;
  std::vector<TextDetection> text_detections;

  // The detections' texts in their order.
  std::vector<std::string> get_prediction_texts() const;

  static auto json_record() {
    using C = NimPaddleOcrResponseItem;
    return json::record("NimPaddleOcrResponseItem", json::required("index", &C::index),
                        json::required("text_detections", &C::text_detections));
  }
};

struct Usage {
  double images_size_mb = 0;
  static auto json_record() {
    return json::record("Usage", json::required("images_size_mb", &Usage::images_size_mb));
  }
};

struct NimPaddleOcrResponse {
  std::vector<NimPaddleOcrResponseItem> data;
  Usage usage;
  static auto json_record() {
    return json::record("NimPaddleOcrResponse", json::required("data", &NimPaddleOcrResponse::data),
                        json::required("usage", &NimPaddleOcrResponse::usage));
  }
};

class NimPaddleOcrAdapter final : public OcrAdapter {
 public:
  static ModelResult<std::unique_ptr<NimPaddleOcrAdapter>> create(Model model);

  NimPaddleOcrAdapter(std::string url, Auth auth) : url_(std::move(url)), auth_(std::move(auth)) {}

  // One request for the whole batch, sent only when every image is a PNG or a JPEG; one text list
  // per item of the answer, in the answer's order (the items' indexes are not used).
  ModelResult<std::vector<std::vector<std::string>>> perform_ocr_batch(ImageInputs images) const override;

  // The one exchange: {"input": [{"type": "image_url", "url"}]} and the answer's items.
  ModelResult<std::vector<NimPaddleOcrResponseItem>> request(std::vector<std::string> data_urls) const;

 private:
  std::string url_;
  Auth auth_;
};

}  // namespace ovra::model
