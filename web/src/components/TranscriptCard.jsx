import { useState } from "react";
import { invoke, logFailure } from "../bridge.js";
import { formatDuration } from "../format.js";
import { CheckIcon } from "./icons.jsx";

const kCopyStateMs = 2000;
const kCopyLabels = { idle: "Copiar", done: "✓ Copiado", error: "Falhou" };
const kPasteBanners = {
  done: "✓ Colado automaticamente",
  error: "⚠ Auto-paste falhou — use o botão Copiar acima",
};

export function TranscriptCard({ transcript, pasteStatus }) {
  const [copyState, setCopyState] = useState("idle");

  // The native side copies its own last transcription, the same text as
  // final_text. Every click runs its own timer back to "Copiar".
  function copy() {
    invoke("copy_last_text")
      .then(
        () => setCopyState("done"),
        (error) => {
          logFailure("[copiar]", error);
          setCopyState("error");
        },
      )
      .finally(() => setTimeout(() => setCopyState("idle"), kCopyStateMs));
  }

  const showRaw = !transcript.whisper_only && transcript.raw_text !== transcript.final_text;
  return (
    <div className="transcript-card">
      <div className="transcript-header">
        <div className="transcript-meta">
          <CheckIcon />
          <span className="transcript-label">Transcrição</span>
          {transcript.whisper_only && <span className="tag-whisper">Whisper</span>}
          <span className="transcript-time">{formatDuration(transcript.duration_ms)}</span>
        </div>
        <button
          type="button"
          className={`copy-btn ${copyState}`}
          title="Copiar o texto para a área de transferência"
          onClick={copy}
        >
          {kCopyLabels[copyState]}
        </button>
      </div>
      {pasteStatus !== "idle" && (
        <div className={`paste-banner ${pasteStatus}`} role="status" aria-live="polite">
          {kPasteBanners[pasteStatus]}
        </div>
      )}
      <div className="transcript-text-wrap">
        <p className="transcript-text">{transcript.final_text}</p>
      </div>
      {showRaw && (
        <details className="raw-details">
          <summary className="raw-summary">Ver texto bruto (pré-Haiku)</summary>
          <p className="raw-text">{transcript.raw_text}</p>
        </details>
      )}
    </div>
  );
}
