-- Checks the migrations on the platform stand-in (platform_stub.sql). Run by
-- run_database_tests.sh with ON_ERROR_STOP: the first failed check stops it
-- with its message. Users act through the API roles with their JWT claims, as
-- the REST layer makes them act.

set client_min_messages = warning;

\set alice 'a0000000-0000-4000-8000-00000000000a'
\set bob 'b0000000-0000-4000-8000-00000000000b'
insert into auth.users (id, email) values (:'alice', 'alice@example.com'), (:'bob', 'bob@example.com');

create schema test;
grant usage on schema test to public;

create function test.check(passed boolean, what text) returns void
language plpgsql as $$
begin
  if passed is not true then
    raise exception 'check failed: %', what;
  end if;
end $$;

-- Runs a statement as the current role; it must fail with the given SQLSTATE.
create function test.expect_error(statement text, expected text) returns void
language plpgsql as $$
declare
  failed_with text;
begin
  begin
    execute statement;
  exception when others then
    failed_with := sqlstate;
  end;
  if failed_with is distinct from expected then
    raise exception 'expected SQLSTATE % from "%", got %', expected, statement, coalesce(failed_with, 'success');
  end if;
end $$;

-- The claims the REST layer sets from a verified JWT.
create function test.claims(sub uuid) returns void
language sql as $$
  select set_config('request.jwt.claims',
                    coalesce(json_build_object('sub', sub, 'role', 'authenticated')::text, ''), false);
$$;

-- Each user adds terms; a user sees only their own, with the defaults.
set role authenticated;
select test.claims(:'alice');
insert into public.user_vocabulary (termo) values ('Kubernetes'), ('C++'), ('Node.js'), ('São Paulo'), ('gua'), ('a.b');
insert into public.user_vocabulary (termo, contexto) values ('PostgreSQL', 'banco de dados');
select test.check(count(*) = 7, 'alice sees her seven terms') from public.user_vocabulary;
select test.check(bool_and(user_id = :'alice' and frequencia = 0 and id <> ''), 'defaults of id, user_id and frequencia')
  from public.user_vocabulary;
select test.check(contexto = 'banco de dados', 'contexto is kept') from public.user_vocabulary where termo = 'PostgreSQL';

select test.claims(:'bob');
-- The same term belongs to another user: no conflict.
insert into public.user_vocabulary (termo) values ('Kubernetes');
select test.check(count(*) = 1, 'bob sees only his own term') from public.user_vocabulary;

-- Bob cannot delete alice's rows: the delete addresses nothing.
reset role;
select id as alice_term_id from public.user_vocabulary where user_id = :'alice' and termo = 'PostgreSQL' \gset
set role authenticated;
select test.claims(:'bob');
delete from public.user_vocabulary where id = :'alice_term_id';
delete from public.user_vocabulary where user_id = :'alice';
reset role;
select test.check(count(*) = 7, 'alice keeps her terms after bob''s deletes')
  from public.user_vocabulary where user_id = :'alice';

-- A repeated term is a unique violation (the REST layer's 409).
set role authenticated;
select test.claims(:'alice');
select test.expect_error($$insert into public.user_vocabulary (termo) values ('Kubernetes')$$, '23505');

-- What only the database decides cannot be written by a user.
select test.expect_error(format('insert into public.user_vocabulary (termo, user_id) values (%L, %L)', 'x', :'bob'), '42501');
select test.expect_error(format('insert into public.user_vocabulary (termo, user_id) values (%L, %L)', 'x', :'alice'), '42501');
select test.expect_error($$insert into public.user_vocabulary (termo, frequencia) values ('x', 99)$$, '42501');
select test.expect_error($$insert into public.user_vocabulary (id, termo) values ('chosen', 'x')$$, '42501');
select test.expect_error($$update public.user_vocabulary set frequencia = 99$$, '42501');
select test.expect_error($$update public.user_vocabulary set termo = 'y'$$, '42501');
select test.expect_error($$truncate public.user_vocabulary$$, '42501');

-- A user deletes their own term.
delete from public.user_vocabulary where termo = 'a.b';
select test.check(count(*) = 6, 'alice deleted one of her terms') from public.user_vocabulary;
insert into public.user_vocabulary (termo) values ('a.b');

-- Without a user in the claims nothing can be added.
select test.claims(null);
select test.expect_error($$insert into public.user_vocabulary (termo) values ('x')$$, '42501');
select test.check(count(*) = 0, 'no claims, no rows') from public.user_vocabulary;

-- The anonymous role gets nothing at all.
set role anon;
select test.claims(null);
select test.expect_error($$select * from public.user_vocabulary$$, '42501');
select test.expect_error($$insert into public.user_vocabulary (termo) values ('x')$$, '42501');
select test.expect_error($$delete from public.user_vocabulary$$, '42501');
select test.expect_error($$select public.count_vocabulary_usage('Kubernetes')$$, '42501');

-- Counting: whole words in any case, only the caller's terms, terms taken
-- as literal text.
set role authenticated;
select test.claims(:'alice');
select test.check(public.count_vocabulary_usage(
         'Subi o KUBERNETES e o postgresql em são paulo com Node.js; água, axb e kubernetes de novo') = 4,
       'four of alice''s terms are in the text');
select test.check(
         string_agg(termo || '=' || frequencia, ' ' order by termo) = 'C++=0 Kubernetes=1 Node.js=1 PostgreSQL=1 São Paulo=1 a.b=0 gua=0',
         'each term found counts once, partial words and pattern characters do not match')
  from public.user_vocabulary;
select test.check(public.count_vocabulary_usage('usei c++ e a.b') = 2, 'terms with pattern characters match literally');
select test.check(public.count_vocabulary_usage('nada aqui') = 0, 'a text without terms counts nothing');
select test.check(public.count_vocabulary_usage(null) = 0, 'a null text counts nothing');

select test.claims(:'bob');
select test.check(frequencia = 0, 'bob''s term is not counted by alice''s texts') from public.user_vocabulary;
select test.claims(null);
select test.check(public.count_vocabulary_usage('Kubernetes') = 0, 'no user, nothing counted');

-- The release bucket: public, written only by the service role, even when a
-- careless policy lets users write to every bucket.
reset role;
select test.check(public, 'the releases bucket is public') from storage.buckets where id = 'releases';
create policy "careless: anyone writes anywhere" on storage.objects for all to public using (true) with check (true);
insert into storage.buckets (id, name) values ('other', 'other');
set role authenticated;
select test.claims(:'alice');
select test.expect_error($$insert into storage.objects (bucket_id, name) values ('releases', 'latest.json')$$, '42501');
insert into storage.objects (bucket_id, name) values ('other', 'file');
set role anon;
select test.claims(null);
select test.expect_error($$insert into storage.objects (bucket_id, name) values ('releases', 'latest.json')$$, '42501');
set role service_role;
insert into storage.objects (bucket_id, name) values ('releases', 'latest.json');
set role authenticated;
select test.claims(:'alice');
update storage.objects set name = 'moved.json' where bucket_id = 'releases';
delete from storage.objects where bucket_id = 'releases';
reset role;
select test.check(count(*) = 1 and min(name) = 'latest.json', 'users neither move nor delete releases')
  from storage.objects where bucket_id = 'releases';
