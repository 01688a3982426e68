-- The sample articles of scripts/demo.json for scripts/demo, loaded afresh on
-- every start so that "today" is always the day the demo runs. scripts/demo
-- hands the file's text over in the environment (QB_DEMO_ARTICLES).
--
-- Today's articles get ages from minutes to hours before now. An age that would
-- reach back past today's midnight is moved to just after it, so early
-- in the day every one of them still shows on the home page. Articles with ids
-- below 1000 are from earlier days: the home page leaves them out, but their
-- pages are reachable by /id/slug.
--
-- source_id: 1 klix, 2 srpskainfo, 3 bljesak; 7 is a portal the site has no
-- label for. The checker (cmd/tplcheck/demo_articles.h) dates the same
-- articles by the same rule for its previews.

\set ON_ERROR_STOP on
-- today: the date whose articles the home page lists (psql -v today=YYYY-MM-DD);
-- the server's current date when not given.
\if :{?today}
\else
  select current_date::text as today \gset
\endif

-- The table itself comes from schema/articles.sql: scripts/demo drops the old
-- one and sends that file and this one to psql as one transaction.
alter table articles owner to quellbrook;

\getenv articles QB_DEMO_ARTICLES

-- An age of a day or more counts whole days of the calendar, as they fall in the
-- server's time zone.
create temporary table sample on commit drop as
select "ID" as id,
       make_interval(days => "AgeMinutes" / 1440, mins => "AgeMinutes" % 1440) as age,
       "SourceId" as source_id, "Title" as title, "Slug" as slug,
       "OriginalUrl" as original_url, "Content" as content
from json_to_recordset(:'articles'::json -> 'articles')
  as a("ID" bigint, "AgeMinutes" int, "SourceId" bigint, "Title" text, "Slug" text,
       "OriginalUrl" text, "Content" text);

-- Today's ages are capped at the midnight that begins `today`, plus the id in
-- seconds so that capped articles keep their order.
insert into articles (id, title, content, slug, original_url, source_id, created_at)
select id, title, content, slug, original_url, source_id,
       case when id >= 1000
            then greatest(now() - age, :'today'::timestamptz + (id - 1000) * interval '1 second')
            else now() - age
       end
from sample;
