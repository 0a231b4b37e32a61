// The main column scrolls once its cards outgrow the window. A card that
// asks something of the user, or a list row just added, is brought whole into
// view when it shows, so that it is seen without a search; each scroller on
// the way moves only as far as that takes.
export function showWhole(element) {
  element?.scrollIntoView({ block: "nearest" });
}
