-- The personal vocabulary: one row per term of a user. The desktop program
-- reads, adds and deletes rows through the REST interface with the user's
-- JWT; only the counting function below changes `frequencia`.

create table public.user_vocabulary (
  id text primary key default gen_random_uuid()::text,
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  termo text not null,
  -- Not null: the program refuses a whole list with one null count.
  frequencia integer not null default 0,
  contexto text,
  -- A repeated term is a unique violation, which the REST layer answers 409.
  constraint user_vocabulary_user_termo_key unique (user_id, termo)
);

alter table public.user_vocabulary enable row level security;

-- The platform grants everything on new tables to its API roles by default.
-- Take that back and grant only what the program does. Inserting only names
-- `termo` and `contexto`, so `id`, `user_id` and `frequencia` keep their
-- defaults and cannot be forged; no one may update a row.
revoke all on table public.user_vocabulary from public, anon, authenticated, service_role;
grant select, delete on table public.user_vocabulary to authenticated;
grant insert (termo, contexto) on table public.user_vocabulary to authenticated;

create policy "own terms are readable" on public.user_vocabulary
  for select to authenticated using (user_id = (select auth.uid()));
create policy "own terms are insertable" on public.user_vocabulary
  for insert to authenticated with check (user_id = (select auth.uid()));
create policy "own terms are deletable" on public.user_vocabulary
  for delete to authenticated using (user_id = (select auth.uid()));
