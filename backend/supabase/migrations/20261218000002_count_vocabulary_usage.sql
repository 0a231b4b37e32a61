-- Adds 1 to `frequencia` of each of the caller's terms that the text holds as
-- a whole word, in any case; answers how many terms were counted. Called by
-- the "transcribe" function with the caller's JWT after each transcription.
--
-- It runs as its owner because callers may not update the table; it touches
-- only the rows of auth.uid(). The term is matched as literal text: every
-- character a regular expression would read specially is escaped.

create function public.count_vocabulary_usage(texto text)
returns integer
language sql
security definer
set search_path = ''
as $$
  with counted as (
    update public.user_vocabulary as v
       set frequencia = v.frequencia + 1
     where v.user_id = auth.uid()
       and btrim(v.termo) <> ''
       and texto ~* ('(^|[^[:alnum:]_])'
                     || regexp_replace(v.termo, '([.^$*+?()[\]{}|\\])', '\\\1', 'g')
                     || '($|[^[:alnum:]_])')
    returning 1
  )
  select count(*)::integer from counted;
$$;

revoke all on function public.count_vocabulary_usage(text) from public, anon, authenticated, service_role;
grant execute on function public.count_vocabulary_usage(text) to authenticated;
