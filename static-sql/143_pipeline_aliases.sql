-- block: pipeline_aliases
-- requires: views_v7_pipelines
CREATE VIEW ovra.pipelines AS SELECT * FROM ovra.pipelines_v7;
CREATE VIEW ovra.pipes AS SELECT * FROM ovra.pipelines_v7;
CREATE VIEW ovra.pipeline_metrics AS SELECT * FROM ovra.pipeline_metrics_v7;
CREATE VIEW ovra.pipem AS SELECT * FROM ovra.pipeline_metrics_v7;
