const countFormat = new Intl.NumberFormat("pt-BR");

export function formatCount(value) {
  return countFormat.format(value);
}

// Seconds with one decimal and a full stop, as the transcript card shows a
// recording's length: 1234 ms reads "1.2s".
export function formatDuration(milliseconds) {
  const value = Number(milliseconds);
  return `${((Number.isFinite(value) ? value : 0) / 1000).toFixed(1)}s`;
}
