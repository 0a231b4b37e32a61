// The main column scrolls once its cards outgrow the window. A card that
// asks something of the user is brought whole into view when it shows, so
// that its controls are seen without a search; the column moves only as far
// as that takes.
export function showWhole(element) {
  element?.scrollIntoView({ block: "nearest" });
}
