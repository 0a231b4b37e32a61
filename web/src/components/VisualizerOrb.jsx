import { useMemo } from "react";
import { isActive, orbDrawing } from "../orb.js";

export function VisualizerOrb({ bars, status, isSpeaking }) {
  const drawing = useMemo(() => orbDrawing(bars, status, isSpeaking), [bars, status, isSpeaking]);
  const classes = ["orb"];
  if (isActive(status)) classes.push("active");
  if (isSpeaking) classes.push("speaking");
  if (status === "processing" || status === "transcribing") classes.push("processing");
  if (status === "done") classes.push("done");
  return (
    <svg className={classes.join(" ")} viewBox="0 0 120 120" aria-hidden="true">
      <defs>
        {/* The blur reaches 12 units (3σ) past the shapes, a quarter of the core's
            48: a wider region only adds pixels to filter on every repaint. */}
        <filter id="orb-goo" x="-25%" y="-25%" width="150%" height="150%">
          <feGaussianBlur in="SourceGraphic" stdDeviation="4" result="blur" />
          <feColorMatrix
            in="blur"
            mode="matrix"
            values="1 0 0 0 0  0 1 0 0 0  0 0 1 0 0  0 0 0 14 -5"
            result="goo"
          />
          <feComposite in="SourceGraphic" in2="goo" operator="atop" />
        </filter>
        <radialGradient id="orb-fill" cx="35%" cy="28%" r="75%">
          <stop offset="0%" stopColor="#3c3c3e" />
          <stop offset="55%" stopColor="#0c0c0d" />
          <stop offset="100%" stopColor="#000000" />
        </radialGradient>
      </defs>
      <g className="orb-goo-group" filter="url(#orb-goo)">
        <circle className="orb-core" cx="60" cy="60" r={drawing.coreRadius.toFixed(1)} fill="url(#orb-fill)" />
        {drawing.spikes.map((spike, k) => [
          <path key={`major-${k}`} className="orb-spike" d={spike.major} fill="#000000" />,
          <path key={`minor-${k}`} className="orb-spike orb-spike-minor" d={spike.minor} fill="#000000" />,
        ])}
      </g>
      <ellipse className="orb-highlight" cx="50" cy="46" rx="9" ry="5.5" />
    </svg>
  );
}

export function Spinner() {
  return (
    <div className="spinner-overlay" role="status" aria-label="Processando">
      <svg className="spinner" width="36" height="36" viewBox="0 0 36 36" aria-hidden="true">
        <circle className="spinner-track" cx="18" cy="18" r="15" fill="none" strokeWidth="2.5" />
        <circle
          className="spinner-arc"
          cx="18"
          cy="18"
          r="15"
          fill="none"
          strokeWidth="2.5"
          strokeDasharray="60 100"
          strokeLinecap="round"
        />
      </svg>
    </div>
  );
}
