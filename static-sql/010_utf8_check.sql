-- block: UTF_8_check
-- place: first
-- requires: header
-- The database must be UTF-8: every text the extension stores or sends is.
DO $$
BEGIN
  RAISE NOTICE 'Performing UTF_8 check';
  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_database
                 WHERE datname OPERATOR(pg_catalog.=) pg_catalog.current_database()
                   AND pg_catalog.pg_encoding_to_char(encoding) OPERATOR(pg_catalog.=) 'UTF8') THEN
    RAISE EXCEPTION 'Database % must be UTF-8 encoded', pg_catalog.current_database()
      USING HINT = 'Please create OVRA extension on a UTF-8 encoded database';
  END IF;
END
$$;
