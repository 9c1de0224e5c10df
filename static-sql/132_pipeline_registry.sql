-- block: pipeline_registry
-- requires: pipeline_enums, pipeline_common_sql, pipeline_runtime_sql
-- One row per pipeline and one per step. The finalize step guards the registry's owner_role; the
-- rows that hang off a pipeline (its steps, its run state, its knowledge-base link) are guarded
-- here by that same owner, found through the registry.
CREATE TABLE ovra.pipeline_registry (
  id INT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name TEXT UNIQUE NOT NULL,
  auto_processing ovra.PipelineAutoProcessingMode NOT NULL DEFAULT 'Disabled',
  batch_size INTEGER NOT NULL,
  background_sync_interval ovra.background_sync_interval NOT NULL,
  owner_role TEXT NOT NULL,
  source_type ovra.PipelineSourceType NOT NULL,
  source_schema TEXT NOT NULL,
  source TEXT NOT NULL,
  source_key_column TEXT,
  source_data_column TEXT,
  destination_type ovra.PipelineDestinationType NOT NULL,
  destination_schema TEXT NOT NULL,
  destination TEXT NOT NULL,
  destination_key_column TEXT,
  destination_data_column TEXT
);

CREATE TABLE ovra.pipeline_step (
  id INT GENERATED ALWAYS AS IDENTITY,
  pipeline_id INT NOT NULL REFERENCES ovra.pipeline_registry (id) ON DELETE CASCADE,
  step_order SMALLINT NOT NULL,
  operation ovra.PipelineStepOperation NOT NULL,
  options JSONB NOT NULL,
  destination_type ovra.PipelineDestinationType,
  destination_schema TEXT,
  destination TEXT,
  destination_key_column TEXT,
  destination_data_column TEXT,
  PRIMARY KEY (pipeline_id, step_order)
);

-- The role a new pipeline runs as: the caller's own, or one whose rights the caller has.
CREATE FUNCTION ovra.get_owner_role(invoker_role TEXT) RETURNS TEXT
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF invoker_role IS NULL THEN
    RETURN current_role;
  END IF;
  IF NOT pg_has_role(current_user, invoker_role, 'USAGE') THEN
    RAISE EXCEPTION 'permission denied for role %', invoker_role;
  END IF;
  RETURN invoker_role;
END
$$;

-- Guards the rows that belong to a pipeline by its registry row's owner: `pipeline_id` of the
-- step and link tables, `name` of the run state. Adding a row for a pipeline needs the owner's
-- rights; changing or removing one needs the owner or a superuser. A step or link row whose
-- pipeline is gone may be removed: that is the cascade of the registry row's own guarded delete. A
-- run-state row without a pipeline is a superuser's only.
CREATE FUNCTION ovra_internal.protect_pipeline_rows() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  by_name BOOLEAN := TG_TABLE_NAME = 'pipeline_runtime_state';
  owner TEXT;
  found_owner BOOLEAN;
  superuser BOOLEAN := EXISTS (SELECT 1 FROM pg_roles WHERE rolsuper AND rolname = session_user);
BEGIN
  IF superuser THEN
    RETURN CASE WHEN TG_OP = 'DELETE' THEN OLD ELSE NEW END;
  END IF;

  IF TG_OP IN ('UPDATE', 'DELETE') THEN
    IF by_name THEN
      SELECT r.owner_role INTO owner FROM ovra.pipeline_registry r WHERE r.name = OLD.name;
    ELSE
      SELECT r.owner_role INTO owner FROM ovra.pipeline_registry r WHERE r.id = OLD.pipeline_id;
    END IF;
    found_owner := FOUND;
    IF NOT found_owner AND (by_name OR TG_OP = 'UPDATE') THEN
      RAISE EXCEPTION 'permission denied to modify the row in % (superuser only)', TG_TABLE_NAME;
    END IF;
    IF found_owner AND session_user::text IS DISTINCT FROM owner THEN
      RAISE EXCEPTION 'permission denied to modify the row in % (superuser only)', TG_TABLE_NAME;
    END IF;
    IF TG_OP = 'DELETE' THEN
      RETURN OLD;
    END IF;
    -- NEW and OLD have only their own table's fields: each is read in its own branch.
    IF by_name THEN
      IF NEW.name IS NOT DISTINCT FROM OLD.name THEN
        RETURN NEW;
      END IF;
    ELSIF NEW.pipeline_id IS NOT DISTINCT FROM OLD.pipeline_id THEN
      RETURN NEW;
    END IF;
  END IF;

  -- A new row, or a row moved to another pipeline: the session user must hold that owner's rights.
  IF by_name THEN
    SELECT r.owner_role INTO owner FROM ovra.pipeline_registry r WHERE r.name = NEW.name;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'permission denied to modify the row in % (superuser only)', TG_TABLE_NAME;
    END IF;
  ELSE
    SELECT r.owner_role INTO owner FROM ovra.pipeline_registry r WHERE r.id = NEW.pipeline_id;
    IF NOT FOUND THEN
      RETURN NEW;  -- the foreign key refuses it
    END IF;
  END IF;
  IF TG_OP = 'UPDATE' AND session_user::text IS DISTINCT FROM owner THEN
    RAISE EXCEPTION 'permission denied to modify the row in % (superuser only)', TG_TABLE_NAME;
  END IF;
  IF NOT pg_has_role(session_user, owner, 'USAGE') THEN
    RAISE EXCEPTION 'permission denied to add a row to % for a pipeline of role %', TG_TABLE_NAME, owner;
  END IF;
  RETURN NEW;
END
$$;

CREATE TRIGGER protect_pipeline_step
  BEFORE INSERT OR UPDATE OR DELETE ON ovra.pipeline_step
  FOR EACH ROW EXECUTE FUNCTION ovra_internal.protect_pipeline_rows();
CREATE TRIGGER protect_pipeline_runtime_state
  BEFORE INSERT OR UPDATE OR DELETE ON ovra.pipeline_runtime_state
  FOR EACH ROW EXECUTE FUNCTION ovra_internal.protect_pipeline_rows();
