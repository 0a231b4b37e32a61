// The geometry of the status orb: 32 microphone levels become a core circle
// and 22 pairs of spikes around it. Pure functions, so the drawing can be
// checked without a browser.

export const kLevelBins = 32;
export const kRestLevel = 0.005;
export const kStoppedLevel = 0.001;
export const kSpikeCount = 22;

const kCentre = 60;
const kCoreRadius = 24;
const kGainBase = 36;
const kGainSpeaking = 3.4;
const kGainActive = 2.8;
const kGainIdle = 0.35;
const kStrengthGate = 0.005;
const kStrengthScale = 0.02;
const kStrengthExponent = 0.52;
const kCoreGrowthPerStrength = 9;
const kCoreGrowthMax = 12;
const kSpikeReachMax = 2.5;
const kWidthGrowth = 1.3;
const kControlSpread = 0.9;

export function isActive(status) {
  return status === "recording" || status === "speech";
}

export function orbGain(status, isSpeaking) {
  if (isSpeaking) return kGainBase * kGainSpeaking;
  return kGainBase * (isActive(status) ? kGainActive : kGainIdle);
}

function levelAt(levels, index) {
  const value = levels?.[index];
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

// Bin k averages the source levels floor(k·32/22) up to (not including) the
// larger of that index plus one and floor((k+1)·32/22).
export function resampleLevels(levels) {
  const bins = [];
  for (let k = 0; k < kSpikeCount; k++) {
    const from = Math.floor((k * kLevelBins) / kSpikeCount);
    const to = Math.max(from + 1, Math.floor(((k + 1) * kLevelBins) / kSpikeCount));
    let sum = 0;
    for (let i = from; i < to; i++) sum += levelAt(levels, i);
    bins.push(sum / (to - from));
  }
  return bins;
}

export function spikeStrength(level) {
  return (Math.max(0, level - kStrengthGate) / kStrengthScale) ** kStrengthExponent;
}

export function coreRadius(strengths) {
  return kCoreRadius + Math.min(kCoreGrowthMax, kCoreGrowthPerStrength * Math.max(0, ...strengths));
}

function angleOf(k) {
  return (k / kSpikeCount) * 2 * Math.PI - Math.PI / 2;
}

export function majorSpike(k, strength, gain) {
  const p = Math.min(1, kWidthGrowth * strength);
  return {
    angle: angleOf(k),
    length: kCoreRadius + Math.min(kSpikeReachMax, strength) * gain,
    baseHalfWidth: 8.5 * p,
    tipHalfWidth: Math.max(0.6, 5 - 2.5 * strength) * p,
  };
}

// Sits between bins k and k + 1 (the last pairs with the first).
export function minorSpike(k, strength, gain) {
  const q = Math.min(1, kWidthGrowth * strength);
  return {
    angle: angleOf(k) + Math.PI / kSpikeCount,
    length: kCoreRadius + Math.min(kSpikeReachMax, strength) * gain * 0.5,
    baseHalfWidth: 3.6 * q,
    tipHalfWidth: Math.max(0.4, 2.2 - 1.2 * strength) * q,
  };
}

function point(x, y) {
  return `${x.toFixed(1)} ${y.toFixed(1)}`;
}

export function spikePath({ angle, length, baseHalfWidth: w, tipHalfWidth: t }) {
  const dx = Math.cos(angle);
  const dy = Math.sin(angle);
  const nx = -dy;
  const ny = dx;
  const bx = kCentre + kCoreRadius * dx;
  const by = kCentre + kCoreRadius * dy;
  const tx = kCentre + length * dx;
  const ty = kCentre + length * dy;
  const mx = (bx + tx) / 2;
  const my = (by + ty) / 2;
  const c = kControlSpread;
  return (
    `M ${point(bx + w * nx, by + w * ny)} ` +
    `Q ${point(mx + c * w * nx, my + c * w * ny)} ${point(tx + t * nx, ty + t * ny)} ` +
    `L ${point(tx - t * nx, ty - t * ny)} ` +
    `Q ${point(mx - c * w * nx, my - c * w * ny)} ${point(bx - w * nx, by - w * ny)} Z`
  );
}

// Everything the orb draws for one set of levels: the core's radius and, per
// bin, the outline of its major and of its minor spike.
export function orbDrawing(levels, status, isSpeaking) {
  const gain = orbGain(status, isSpeaking);
  const bins = resampleLevels(levels);
  const strengths = bins.map(spikeStrength);
  const spikes = bins.map((level, k) => {
    const between = (level + bins[(k + 1) % kSpikeCount]) / 2;
    return {
      major: spikePath(majorSpike(k, strengths[k], gain)),
      minor: spikePath(minorSpike(k, spikeStrength(between), gain)),
    };
  });
  return { coreRadius: coreRadius(strengths), spikes };
}
