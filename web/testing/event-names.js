// The events the native side sends to the pages, read from the table the
// C++ build uses (src/shell/event_names.def), so a page test names events
// exactly as the program emits them: eventNames.kOverlayIdleEvent is
// "overlay:idle".
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const kTable = fileURLToPath(new URL("../../src/shell/event_names.def", import.meta.url));
const kEntry = /^MURMO_EVENT\((\w+), "([^"\\]+)"\)$/;

// {constant: name} for every entry; a line that is neither a comment nor an
// entry is an error, so the table cannot drift into a form we skip.
export function readEventNames(path = kTable) {
  const names = {};
  for (const line of readFileSync(path, "utf8").split("\n")) {
    const text = line.trim();
    if (text === "" || text.startsWith("//")) continue;
    const entry = kEntry.exec(text);
    if (!entry) throw new Error(`${path}: unreadable line: ${text}`);
    names[entry[1]] = entry[2];
  }
  return names;
}

export const eventNames = Object.freeze(readEventNames());

const kSent = new Set(Object.values(eventNames));

// `name` itself when the program sends it; any other name throws, so a page
// test can neither emit nor expect an event the program never sends.
export function sentEvent(name) {
  if (!kSent.has(name)) throw new Error(`"${name}" is not in src/shell/event_names.def: the program never sends it`);
  return name;
}
