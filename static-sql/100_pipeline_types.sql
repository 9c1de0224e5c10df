-- block: pipeline_enums
-- requires: schema_sql
-- The vocabulary of pipelines, shared by their SQL API and the library.
CREATE TYPE ovra.PipelineDataFormat AS ENUM ('Text', 'Image', 'Pdf');
CREATE TYPE ovra.PipelineSourceType AS ENUM ('Table', 'Volume', 'Empty');
CREATE TYPE ovra.PipelineDestinationType AS ENUM ('Table', 'Volume', 'Empty');
CREATE TYPE ovra.PipelineAutoProcessingMode AS ENUM ('Live', 'Background', 'Disabled');
CREATE TYPE ovra.PipelineStepOperation AS ENUM
  ('ChunkText', 'SummarizeText', 'ParseHtml', 'ParsePdf', 'PerformOcr', 'KnowledgeBase', 'PdfToImage', 'SemanticKB');
CREATE TYPE ovra.DistanceOperator AS ENUM ('L2', 'InnerProduct', 'Cosine', 'L1', 'Hamming', 'Jaccard');
