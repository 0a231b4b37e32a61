// The page's one way to the native side: window.__MURMO__, which the program
// places in the page before this bundle runs. Only invoke, listen and two
// operations on the page's own window (which pass its label) are used.

const kNoBridge = "ponte nativa indisponível";

function bridge() {
  return window.__MURMO__ ?? null;
}

// Settles like the native call; a bridge that throws or is missing rejects.
function call(operation) {
  try {
    const native = bridge();
    return native ? Promise.resolve(operation(native)) : Promise.reject(kNoBridge);
  } catch (error) {
    return Promise.reject(error);
  }
}

export function invoke(command, args) {
  return call((native) => native.invoke(command, args));
}

export function minimizeWindow() {
  return call((native) => native.window.minimize());
}

export function setWindowFocusable(value) {
  return call((native) => native.window.setFocusable(value));
}

export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

// A JWT (its JSON header always encodes to "eyJ…") or a bearer header, so
// that no console line carries an access token. Refresh tokens are opaque:
// they are never put into a message in the first place.
const kTokenPattern = /eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]*\.?[A-Za-z0-9_-]*|Bearer\s+\S+/g;

export function withoutTokens(text) {
  return text.replace(kTokenPattern, "‹token›");
}

// Failures that the page does not show go to the console under a bracketed
// prefix such as "[auth sync]".
export function logFailure(prefix, error) {
  console.error(`${prefix} ${withoutTokens(errorText(error))}`);
}

function drop(event, unlisten) {
  call(() => unlisten()).catch((error) => logFailure("[eventos]", `${event}: ${errorText(error)}`));
}

// Subscribes to every [event, handler(payload)] pair at once and returns the
// clean-up. A registration that answers after the clean-up is dropped on
// arrival, and no handler runs after it.
export function listenAll(entries) {
  let stopped = false;
  const registered = [];
  for (const [event, handler] of entries) {
    const onMessage = (message) => {
      if (!stopped) handler(message?.payload ?? null);
    };
    call((native) => native.listen(event, onMessage)).then(
      (unlisten) => {
        if (stopped) drop(event, unlisten);
        else registered.push([event, unlisten]);
      },
      (error) => logFailure("[eventos]", `${event}: ${errorText(error)}`),
    );
  }
  return () => {
    stopped = true;
    for (const [event, unlisten] of registered.splice(0)) drop(event, unlisten);
  };
}
