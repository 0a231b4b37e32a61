-- The public bucket of the release manifest and installers. Anyone may
-- download from it; only the service role (which bypasses row-level
-- security) writes. The restrictive policies keep it so even if a later
-- policy lets users write to every bucket.

insert into storage.buckets (id, name, public)
values ('releases', 'releases', true)
on conflict (id) do update set public = true;

create policy "releases are written by the service role only" on storage.objects
  as restrictive for insert to anon, authenticated
  with check (bucket_id <> 'releases');
create policy "releases are changed by the service role only" on storage.objects
  as restrictive for update to anon, authenticated
  using (bucket_id <> 'releases') with check (bucket_id <> 'releases');
create policy "releases are deleted by the service role only" on storage.objects
  as restrictive for delete to anon, authenticated
  using (bucket_id <> 'releases');
