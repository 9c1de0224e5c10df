-- block: corvel_sql
-- requires: model_registry
-- before: model_presets, ovra_finalize
-- The hosted platform's served models: listed, registered one by one, or mirrored into the
-- registry. Every call asks the platform afresh, so all are volatile. They create and delete models
-- through the registry's own routines, which keep the caller's search_path.

CREATE FUNCTION ovra.list_corvel_models() RETURNS TABLE (name TEXT, url TEXT, model TEXT)
  LANGUAGE c VOLATILE AS 'MODULE_PATHNAME', 'list_corvel_models_wrapper';
-- The older name of list_corvel_models; warns that it is deprecated.
CREATE FUNCTION ovra.get_corvel_models() RETURNS TABLE (name TEXT, url TEXT, model TEXT)
  LANGUAGE c VOLATILE AS 'MODULE_PATHNAME', 'get_corvel_models_wrapper';
CREATE FUNCTION ovra.create_corvel_model(name TEXT, corvel_model_name TEXT) RETURNS TEXT
  LANGUAGE c VOLATILE STRICT AS 'MODULE_PATHNAME', 'create_corvel_model_wrapper';
CREATE FUNCTION ovra.sync_corvel_models() RETURNS TABLE (status TEXT, model TEXT, reason TEXT)
  LANGUAGE c VOLATILE AS 'MODULE_PATHNAME', 'sync_corvel_models_wrapper';

-- Every scan asks the platform and may raise the listing's WARNING or NOTICE.
CREATE VIEW ovra.corvel_models AS SELECT * FROM ovra.list_corvel_models();
