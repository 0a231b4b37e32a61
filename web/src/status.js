// Where a dictation stands, as the native side's events tell it.

export const kStatusLabels = {
  idle: "Pronto para ditar",
  recording: "Gravando…",
  speech: "Fala detectada…",
  processing: "Processando…",
  transcribing: "Transcrevendo…",
  done: "Concluído",
  error: "Erro",
};

const kStatusHints = {
  idle: "Segure Ctrl+Shift e fale — ou 2 toques rápidos para gravar sem segurar",
  recording: "Solte Ctrl+Shift para finalizar",
  speech: "Continue falando ou solte para finalizar",
  processing: "Codificando áudio…",
  transcribing: "Transcrevendo…",
  done: "Segure Ctrl+Shift para ditar novamente",
  error: "Verifique conexão e microfone",
};

const kHandsFreeHint = "Gravando sem segurar — Ctrl+Shift encerra";

export function statusHint(status, handsFree) {
  if (handsFree && (status === "recording" || status === "speech")) return kHandsFreeHint;
  return kStatusHints[status];
}

const kErrorEvents = new Set(["transcription:skip", "transcription:error", "audio:error"]);

// The status after an event; any event not named here leaves it as it was.
export function nextStatus(status, event) {
  switch (event) {
    case "hotkey:record-start":
      return "recording";
    case "audio:speech-detected":
      return status === "recording" ? "speech" : status;
    case "hotkey:record-stop":
      return status === "recording" || status === "speech" ? "processing" : status;
    case "audio:ready":
      return "transcribing";
    case "transcription:done":
      return "done";
    case "transcription:empty":
      return "idle";
    case "auth:session-cleared":
      return status === "error" ? "idle" : status;
    default:
      return kErrorEvents.has(event) ? "error" : status;
  }
}
