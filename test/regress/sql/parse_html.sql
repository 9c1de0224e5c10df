-- ovra.parse_html: both modes, the option checks' messages, the builder, strictness and hostile input.
SELECT ovra.parse_html('<p>Hello <b>world</b></p>');
SELECT ovra.parse_html('<p>Hello <b>world</b></p>', '{"method": "StructuredMarkdown"}');
SELECT ovra.parse_html('<p>Hello <b>world</b></p>', ovra.html_parse_config('StructuredMarkdown')::json);
SELECT ovra.parse_html(E'<h2>T</h2><ol start="2"><li>a <a href="page.html">text</a></li></ol>'
                       '<blockquote>q</blockquote><s>gone</s> <code>x</code> <img src="i.png" alt="pic">'
                       '<table><tr><th>k</th><th>v</th></tr><tr><td>key</td><td>1</td></tr></table>',
                       '{"method": "StructuredMarkdown"}');
SELECT ovra.parse_html('<p>a</p><p>b</p>', '{}') = E'a\n\nb\n' AS final_line_feed;
SELECT ovra.parse_html('') = '' AS empty;

-- Options.
SELECT ovra.parse_html('<p>x</p>', '{"method": "markdown"}');
SELECT ovra.parse_html('<p>x</p>', '{"method": "StructuredMarkdown", "width": 80}');
SELECT ovra.parse_html('<p>x</p>', '{"method": 1}');
SELECT ovra.parse_html('<p>x</p>', '[]');
SELECT ovra.parse_html('<p>x</p>', '{"method": "StructuredPlaintext", "method": "StructuredMarkdown"}');
SELECT ovra.html_parse_config(), ovra.html_parse_config('StructuredMarkdown'), ovra.html_parse_config(NULL);
SELECT ovra.parse_html(NULL) IS NULL AS strict_html, ovra.parse_html('x', NULL) IS NULL AS strict_options;

-- 10 MB of nested lists: the indentation grows with the depth until the text would exceed the
-- largest text value; the session stays usable.
SELECT ovra.parse_html(repeat('<ul><li>x', 1200000), '{"method": "StructuredMarkdown"}');
SELECT ovra.parse_html('<i>still here</i>');

-- Deep nesting renders without exhausting the stack.
SELECT ovra.parse_html(repeat('<div>', 100000) || 'deep' || repeat('</div>', 100000));

-- The tree builder re-creates unclosed formatting elements for every later paragraph: 1,000 of
-- them and 1,000 paragraphs (18 KB) once made a million elements. The tree holds at most as many
-- nodes as the document has bytes.
SELECT ovra.parse_html('<p>' || string_agg('<b id=' || i || '>', '') || '</p>' || repeat('<p>x</p>', 1000))
FROM generate_series(1, 1000) i;
SELECT length(ovra.parse_html('<b><i>' || repeat('<p>x</p>', 5000)));

-- One element with more than 1,024 attributes is refused (each is compared with all before it).
SELECT ovra.parse_html('<div ' || string_agg('a' || i, ' ') || '>x</div>') FROM generate_series(1, 1025) i;
SELECT ovra.parse_html('<div ' || string_agg('a' || i, ' ') || '>x</div>') FROM generate_series(1, 1024) i;

-- A cancel while a large document is parsed ends the statement.
SET statement_timeout = '50ms';
SELECT length(ovra.parse_html(repeat('<p>word <b>bold</b> <a href="x">link</a></p>', 2000000)));
RESET statement_timeout;
SELECT ovra.parse_html('<i>still here</i>');
