-- ovra.parse_pdf and ovra.pdf_to_image from SQL: rows, options and their messages, the errors of
-- bytes that are not a document. The fixture-based and hostile cases are in test/tap/077_pdf.pl.

-- One page without a cross-reference table, which poppler rebuilds: no failure.
CREATE TEMP TABLE doc AS SELECT convert_to($$%PDF-1.4
1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj
2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj
3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >> endobj
4 0 obj << /Length 45 >> stream
BT /F1 24 Tf 72 700 Td (Hello from SQL) Tj ET
endstream endobj
5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj
trailer << /Root 1 0 R >>
%%EOF
$$, 'UTF8') AS bytes;

SELECT part_id, btrim(text, E' \n\f') FROM ovra.parse_pdf((SELECT bytes FROM doc));
SELECT part_id, btrim(text, E' \n\f') FROM ovra.parse_pdf((SELECT bytes FROM doc), '{"method": "Structured", "allow_partial_parsing": false}');
SELECT count(*) FROM ovra.parse_pdf(NULL);
SELECT count(*) FROM ovra.parse_pdf((SELECT bytes FROM doc), NULL);

-- Options of parse_pdf, and what the builder makes of its arguments.
SELECT ovra.pdf_parse_config(), ovra.pdf_parse_config('Structured', false), ovra.pdf_parse_config(allow_partial_parsing => false);
SELECT count(*) FROM ovra.parse_pdf((SELECT bytes FROM doc), ovra.pdf_parse_config('Structured', false)::json);
SELECT * FROM ovra.parse_pdf((SELECT bytes FROM doc), ovra.pdf_parse_config(allow_partial_parsing => false)::json);
SELECT * FROM ovra.parse_pdf((SELECT bytes FROM doc), '{"method": "structured"}');
SELECT * FROM ovra.parse_pdf((SELECT bytes FROM doc), '{"method": "Structured", "method": "Structured"}');
SELECT * FROM ovra.parse_pdf((SELECT bytes FROM doc), '{"method": "Structured", "pages": [1]}');
SELECT * FROM ovra.parse_pdf((SELECT bytes FROM doc), '"Structured"');

-- Bytes that are no document.
SELECT * FROM ovra.parse_pdf('');
SELECT * FROM ovra.parse_pdf('not a pdf');
SELECT * FROM ovra.parse_pdf(convert_to(repeat('not a pdf ', 10), 'UTF8'));
SELECT * FROM ovra.pdf_to_image('');
SELECT * FROM ovra.pdf_to_image('not a pdf');

-- Page images: the size in the PNG header, the JPEG signature, ranges and the pixel limit.
CREATE FUNCTION png_size(image bytea) RETURNS text LANGUAGE sql AS $$
  SELECT ('x' || encode(substring(image FROM 17 FOR 4), 'hex'))::bit(32)::int || ' x ' ||
         ('x' || encode(substring(image FROM 21 FOR 4), 'hex'))::bit(32)::int
$$;
SELECT part_id, png_size(image) FROM ovra.pdf_to_image((SELECT bytes FROM doc), '{"dpi": 72}');
SELECT part_id, png_size(image) FROM ovra.pdf_to_image((SELECT bytes FROM doc), '[150]');
SELECT part_id, encode(substring(image FROM 1 FOR 3), 'hex') FROM ovra.pdf_to_image((SELECT bytes FROM doc), '{"dpi": 20, "format": {"type": "jpeg"}}');
SELECT count(*) FROM ovra.pdf_to_image((SELECT bytes FROM doc), '{"dpi": 20, "first_page": 0}');
SELECT count(*) FROM ovra.pdf_to_image((SELECT bytes FROM doc), '{"dpi": 20, "first_page": 2}');
SELECT count(*) FROM ovra.pdf_to_image((SELECT bytes FROM doc), '{"dpi": 20, "last_page": 50}');
SELECT count(*) FROM ovra.pdf_to_image((SELECT bytes FROM doc), '{"dpi": 20, "max_pages": 0}');
SELECT count(*) FROM ovra.pdf_to_image((SELECT bytes FROM doc), NULL);
SELECT * FROM ovra.pdf_to_image((SELECT bytes FROM doc), '{"dpi": 0}');
SELECT * FROM ovra.pdf_to_image((SELECT bytes FROM doc), '{"dpi": 20000}');
SELECT * FROM ovra.pdf_to_image((SELECT bytes FROM doc), '{"dpi": 6500}');

-- Options of pdf_to_image.
SELECT * FROM ovra.pdf_to_image((SELECT bytes FROM doc), '{"format": {"type": "jpeg", "quality": 90}}');
SELECT * FROM ovra.pdf_to_image((SELECT bytes FROM doc), '{"pages": 2}');
SELECT * FROM ovra.pdf_to_image((SELECT bytes FROM doc), '{"format": "jpeg"}');
SELECT * FROM ovra.pdf_to_image((SELECT bytes FROM doc), '{"format": {"type": "JPEG"}}');
SELECT * FROM ovra.pdf_to_image((SELECT bytes FROM doc), '{"format": {}}');
SELECT * FROM ovra.pdf_to_image((SELECT bytes FROM doc), '{"dpi": 70000}');
SELECT * FROM ovra.pdf_to_image((SELECT bytes FROM doc), '{"dpi": null}');
SELECT * FROM ovra.pdf_to_image((SELECT bytes FROM doc), '{"dpi": 72, "dpi": 72}');
SELECT * FROM ovra.pdf_to_image((SELECT bytes FROM doc), '[72, null, null, null, true, {"type": "png"}, 1]');
DROP FUNCTION png_size(bytea);
-- The renderer's library in the same process leaves the text reader's messages as they were.
SELECT * FROM ovra.parse_pdf(convert_to(repeat('not a pdf ', 10), 'UTF8'));
