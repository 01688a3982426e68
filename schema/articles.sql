-- The table that the site reads. The collector fills it; the web program only
-- selects from it. The demo, the tests, the benchmarks and the reliability
-- scenarios all create it from this file, each adding the owner or grants it
-- needs.
--
-- source_id: 1 klix, 2 srpskainfo, 3 bljesak (any other value is shown as
-- "dudirevivud"). content is HTML as stored; every other text is escaped
-- wherever a page shows it.
create table articles (
  id           bigint primary key,
  title        text,
  content      text,
  slug         text,
  original_url text,
  source_id    bigint,
  created_at   timestamptz
);
