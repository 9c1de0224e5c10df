// A new pipeline whose last step is KnowledgeBase either registers the knowledge base at its
// destination or joins the one already there, once its settings are checked against it.
#pragma once

#include "error.hpp"
#include "pipeline/knowledge_base_config.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline_common/enums.hpp"

#include <expected>

namespace ovra {

// True: a knowledge base was registered by this call (its vector table must now be created). False:
// the pipeline joined an existing one, or `kind` is not KnowledgeBase. Creators of one destination
// are serialised for the rest of their transactions, so a second one waits for the first and then
// joins or fails its checks.
std::expected<bool, OVRAError> register_knowledge_base_if_needed(const Pipeline& pipeline, PipelineStepOperation kind,
                                                                 const KnowledgeBaseFullConfig& config);

}  // namespace ovra
