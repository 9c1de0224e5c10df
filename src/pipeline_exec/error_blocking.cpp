// The classification of pipeline errors, part-id texts and message cleaning.
#include "pipeline_exec/error_blocking.hpp"

#include "common/text/utf8.hpp"

#include <algorithm>

namespace ovra {

namespace {

using model::HfDownloadError;
using model::ModelError;
using model::ModelServerError;

ErrorBlocking classify_download(const HfDownloadError& e) {
  switch (e.kind()) {
    case HfDownloadError::Kind::Http:
    case HfDownloadError::Kind::BodyRead:
    case HfDownloadError::Kind::Io:
    case HfDownloadError::Kind::LengthMismatch:
    case HfDownloadError::Kind::EtagMismatch:
    case HfDownloadError::Kind::NoVerificationMetadata:
    case HfDownloadError::Kind::MalformedRangeResponse:
      return ErrorBlocking::PipelineTemporary;
    case HfDownloadError::Kind::BadStatus: {
      std::uint16_t status = e.status().value_or(0);
      // A client error is the request's own fault, except a timeout and a rate limit.
      if (status == 408 || status == 429 || status < 400 || status > 499) return ErrorBlocking::PipelineTemporary;
      return ErrorBlocking::PipelinePermanent;
    }
    case HfDownloadError::Kind::Egress:
    case HfDownloadError::Kind::InvalidEndpoint:
    case HfDownloadError::Kind::InvalidPath:
      return ErrorBlocking::PipelinePermanent;
  }
  return ErrorBlocking::PipelinePermanent;
}

ErrorBlocking classify_model(const ModelError& e) {
  switch (e.kind()) {
    case ModelError::Kind::RateLimited:
      return ErrorBlocking::RecordTemporary;
    case ModelError::Kind::ImageError:
      return ErrorBlocking::RecordPermanent;
    case ModelError::Kind::JoinError:
    case ModelError::Kind::IoError:
    case ModelError::Kind::HttpError:
      return ErrorBlocking::PipelineTemporary;
    case ModelError::Kind::HfDownloadError:
      return classify_download(*e.hf_download_error());
    case ModelError::Kind::Any:
    case ModelError::Kind::PathError:
    case ModelError::Kind::UnknownAdapter:
    case ModelError::Kind::AdapterTypeMismatch:
    case ModelError::Kind::ModelNameNotFound:
    case ModelError::Kind::InvalidAdapterType:
    case ModelError::Kind::NoResult:
    case ModelError::Kind::CacheError:
    case ModelError::Kind::VarError:
    case ModelError::Kind::TensorError:
    case ModelError::Kind::TokenizerError:
    case ModelError::Kind::EgressError:
    case ModelError::Kind::JsonError:
    case ModelError::Kind::ModelServerError:
      return ErrorBlocking::PipelinePermanent;
  }
  return ErrorBlocking::PipelinePermanent;
}

ErrorBlocking classify_model_server(const ModelServerError& e) {
  switch (e.kind()) {
    case ModelServerError::Kind::Http:
      return ErrorBlocking::PipelineTemporary;
    case ModelServerError::Kind::AmbiguousFunctions:
    case ModelServerError::Kind::NoProviderMatch:
    case ModelServerError::Kind::Any:
    case ModelServerError::Kind::ParseError:
    case ModelServerError::Kind::MissingKey:
    case ModelServerError::Kind::InvalidType:
    case ModelServerError::Kind::VarError:
    case ModelServerError::Kind::UrlParseError:
    case ModelServerError::Kind::Egress:
      return ErrorBlocking::PipelinePermanent;
  }
  return ErrorBlocking::PipelinePermanent;
}

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

ErrorBlocking classify_error(const OVRAError& error) {
  return std::visit(
      overloaded{
          [](const error::ModelError& e) { return classify_model(e.error); },
          [](const error::ModelServerError& e) { return classify_model_server(e.error); },
          [](const error::PdfRenderError&) { return ErrorBlocking::RecordPermanent; },
          [](const error::FromUtf8Error&) { return ErrorBlocking::RecordPermanent; },
          [](const error::HtmlRenderError&) { return ErrorBlocking::RecordPermanent; },
          [](const error::HtmlParseError&) { return ErrorBlocking::RecordPermanent; },
          [](const error::PdfParseError&) { return ErrorBlocking::RecordPermanent; },
          [](const error::PdfParsingError&) { return ErrorBlocking::RecordPermanent; },
          [](const error::SpiError&) { return ErrorBlocking::PipelineTemporary; },
          [](const error::ObjectStoreError&) { return ErrorBlocking::PipelineTemporary; },
          // The extension's own conditions and every other wrapper block the pipeline for good.
          [](const auto&) { return ErrorBlocking::PipelinePermanent; },
      },
      error.variant());
}

std::optional<std::string> part_ids_text(std::span<const std::int64_t> part_ids) {
  if (part_ids.empty()) return std::nullopt;
  std::string out = "{";
  for (std::size_t i = 0; i < part_ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(part_ids[i]);
  }
  out += '}';
  return out;
}

std::string storable_message(std::string_view message) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  constexpr std::string_view ellipsis = "\xE2\x80\xA6";
  std::string out;
  out.reserve(std::min(message.size(), max_stored_message_bytes) + replacement.size());
  std::size_t i = 0;
  bool cut = false;
  while (i < message.size()) {
    std::string_view piece;
    std::size_t advance = 0;
    if (message[i] == '\0') {
      piece = replacement;
      advance = 1;
    } else if (auto cp = text::decode_utf8_at(message, i)) {
      piece = message.substr(i, cp->length);
      advance = cp->length;
    } else {
      // One U+FFFD for each maximal invalid subpart, as the lossy decoder does.
      // A sequence cut off by the end (length 0) takes the rest.
      auto fault = text::find_invalid_utf8(message.substr(i, 4));
      std::size_t length = fault && fault->at == 0 && fault->length > 0 ? fault->length : message.size() - i;
      piece = replacement;
      advance = std::min(length, message.size() - i);
    }
    // Room is kept for the ellipsis as long as more text may follow.
    if (out.size() + piece.size() > max_stored_message_bytes - ellipsis.size() &&
        (i + advance < message.size() || out.size() + piece.size() > max_stored_message_bytes)) {
      cut = true;
      break;
    }
    out.append(piece);
    i += advance;
  }
  if (cut) out.append(ellipsis);
  return out;
}

}  // namespace ovra
