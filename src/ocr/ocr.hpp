// Text recognised in an image by an OCR model of the registry, through the process's model cache:
// the options of perform_ocr and of the PerformOcr step, their model check, and the call per image.
#pragma once

#include "common/json/record.hpp"
#include "error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ovra {

struct PerformOcrConfig {
  std::string model;

  static auto json_record() { return json::record("PerformOcrConfig", json::required("model", &PerformOcrConfig::model)); }

  json::Value to_json() const { return json::to_value(*this); }

  // The model's OCR adapter, assembled into the cache when it is not there yet. Takes the cache's
  // lock, so the caller must not hold it.
  std::expected<void, OVRAError> validate_model() const;

  bool operator==(const PerformOcrConfig&) const = default;
};

// The texts of one image, in the adapter's order. Takes the cache's lock, so the caller must not
// hold it; a cancel during the adapter's call comes back as its error.
std::expected<std::vector<std::string>, OVRAError> perform_ocr_impl(std::vector<std::uint8_t> input,
                                                                    std::string_view model);

}  // namespace ovra
