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

namespace {

// Every zero byte and every maximal invalid subpart becomes U+FFFD, so each input byte gives at least
// one output byte.
std::string replace_unstorable(std::string_view message) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  while (i < message.size()) {
    if (message[i] == '\0') {
      out.append(replacement);
      ++i;
    } else if (auto cp = text::decode_utf8_at(message, i)) {
      out.append(message.substr(i, cp->length));
      i += cp->length;
    } else {
      // A sequence cut off by the end (length 0) takes the rest.
      auto fault = text::find_invalid_utf8(message.substr(i, 4));
      std::size_t length = fault && fault->at == 0 && fault->length > 0 ? fault->length : message.size() - i;
      out.append(replacement);
      i += std::min(length, message.size() - i);
    }
  }
  return out;
}

}  // namespace

std::string storable_message(std::string_view message) {
  constexpr std::string_view ellipsis = "\xE2\x80\xA6";
  // Only the head can be kept: cleaning a few bytes past the limit tells whether it must be cut, and
  // what lies before the cut is the same as in the whole message cleaned.
  std::string out = replace_unstorable(message.substr(0, std::min(message.size(), max_stored_message_bytes + 4)));
  if (out.size() <= max_stored_message_bytes) return out;
  std::size_t cut = max_stored_message_bytes - ellipsis.size();
  // A byte of the form 10xxxxxx continues a character that started before it.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out.append(ellipsis);
  return out;
}

}  // namespace ovra
