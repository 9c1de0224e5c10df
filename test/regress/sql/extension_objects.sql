-- Every object the extension owns, by name: an object added or gone shows in the diff of the change
-- that made it.
SELECT pg_describe_object(classid, objid, objsubid) COLLATE "C" AS object
FROM pg_depend
WHERE refclassid = 'pg_extension'::regclass AND deptype = 'e'
  AND refobjid = (SELECT oid FROM pg_extension WHERE extname = 'ovra')
ORDER BY 1;
