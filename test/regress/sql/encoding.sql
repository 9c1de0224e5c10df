-- Bytes of unknown encoding into text: a byte-order mark decides, UTF-8 stays as it is, anything
-- else is decoded by a guess, and text never holds U+0000.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
RESET client_min_messages;

SELECT ovra_test.detect_and_convert('\xefbbbf6869'::bytea) AS utf8_mark,
       ovra_test.detect_and_convert('\xfffe68006900'::bytea) AS utf16le_mark,
       ovra_test.detect_and_convert('\xfeff00680069'::bytea) AS utf16be_mark,
       ovra_test.detect_and_convert(convert_to('Grüße', 'UTF8')) AS utf8,
       ovra_test.detect_and_convert(''::bytea) AS empty;

-- UTF-16 without a mark would decode to text holding U+0000 (and be cut at it when shown): it
-- fails instead, as does U+0000 spelt out after a mark.
SELECT ovra_test.detect_and_convert('\x680065006c006c006f00'::bytea);
SELECT ovra_test.detect_and_convert('\xfffe610000006200'::bytea);
SELECT ovra_test.detect_and_convert('\xefbbbf610062'::bytea);

-- 40 MB: UTF-8 kept, UTF-16 behind its mark decoded, and without its mark refused.
SELECT length(ovra_test.detect_and_convert(convert_to(repeat('é', 20000000), 'UTF8')));
SELECT length(ovra_test.detect_and_convert('\xfffe'::bytea || decode(repeat('e900', 20000000), 'hex')));
SELECT length(ovra_test.detect_and_convert(decode(repeat('6100', 20000000), 'hex')));
