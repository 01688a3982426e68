-- The site's database, once, on the primary (the replicas follow):
--   psql -v ON_ERROR_STOP=1 -f deploy/postgresql/site.sql
-- then give the two roles their passwords with \password quellbrook and
-- \password replicator (they are stored as SCRAM verifiers).
create role quellbrook login;
create role replicator login replication;
grant connect on database quellbrookweb to quellbrook;
\connect quellbrookweb
grant select on articles to quellbrook;
-- The home page selects today's articles by created_at.
create index concurrently if not exists articles_created_at on articles (created_at);
