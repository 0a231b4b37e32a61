// The live level meter between "audio:waveform" events: targets come from the
// native side about ten times a second, the drawn levels follow them once per
// display frame.
import { kLevelBins } from "./orb.js";

const kRiseStep = 0.7;
const kFallStep = 0.2;
const kVisibleMove = 0.0008;

export function filledLevels(value) {
  return new Array(kLevelBins).fill(value);
}

// A payload's levels as 32 numbers. Anything but a list keeps the previous
// targets; an entry that is missing or not a finite number counts as 0.
export function levelTargets(levels, previous) {
  if (!Array.isArray(levels)) return previous;
  const targets = [];
  for (let i = 0; i < kLevelBins; i++) {
    const value = levels[i];
    targets.push(typeof value === "number" && Number.isFinite(value) ? value : 0);
  }
  return targets;
}

// Moves each smoothed level towards its target (quickly up, slowly down), in
// place. True when some bin moved enough to be worth a redraw.
export function stepLevels(smoothed, targets) {
  let moved = false;
  for (let i = 0; i < kLevelBins; i++) {
    const target = targets[i] ?? 0;
    const distance = target - smoothed[i];
    const move = distance * (distance > 0 ? kRiseStep : kFallStep);
    smoothed[i] += move;
    if (Math.abs(move) > kVisibleMove) moved = true;
  }
  return moved;
}
