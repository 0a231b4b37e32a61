import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { errorText, invoke, listenAll, logFailure, setWindowFocusable } from "./bridge.js";
import { AuthCard } from "./components/AuthCard.jsx";
import { AlertIcon, MicIcon } from "./components/icons.jsx";
import { OnboardingCard, needsOnboarding } from "./components/OnboardingCard.jsx";
import { TranscriptCard } from "./components/TranscriptCard.jsx";
import { VisualizerOrb, Spinner } from "./components/VisualizerOrb.jsx";
import { VocabularyPanel } from "./components/VocabularyPanel.jsx";
import { formatCount } from "./format.js";
import { filledLevels, levelTargets, stepLevels } from "./levels.js";
import { isActive, kRestLevel, kStoppedLevel } from "./orb.js";
import { configStatusOf, devicesOf, textOf, transcriptOf, updateOf, usageOf } from "./payloads.js";
import { useSessionHandOver } from "./session.js";
import { kStatusLabels, nextStatus, statusHint } from "./status.js";
import { clientFor } from "./supabase.js";

const kPasteDoneMs = 2500;
const kPasteErrorMs = 3500;
const kNoteMs = 5000;

// Moves the drawn levels towards their targets once per display frame while
// they move, then rests: a settled orb schedules nothing until new targets
// come (wake). At rest the levels take their targets, where the frames would
// have carried them, without a redraw: no bin was still moving visibly. A
// frame that fails is logged and the next one runs all the same.
function startLevelAnimation(targets, setBars) {
  const smoothed = filledLevels(kRestLevel);
  let frame = 0;
  function tick() {
    frame = 0;
    try {
      if (!stepLevels(smoothed, targets.current)) {
        smoothed.splice(0, smoothed.length, ...targets.current);
        return;
      }
      setBars(smoothed.slice());
    } catch (error) {
      logFailure("[nível]", error);
    }
    frame = requestAnimationFrame(tick);
  }
  function wake() {
    if (!frame) frame = requestAnimationFrame(tick);
  }
  wake();
  return {
    wake,
    stop() {
      cancelAnimationFrame(frame);
      frame = 0;
    },
  };
}

// What each native event does to the page: the state setters, the level
// targets and the status of the last render come from App. The status moves
// only as status.js's table says.
function nativeEventHandlers(page) {
  const { setStatus, setIsSpeaking, setErrorText, setTranscript, setPasteStatus, setHandsFree, setUsage } = page;
  const { setMicMuted, setAvailableUpdate, setDownloading, showNote, targetLevels, levelsChanged, renderedStatus } =
    page;

  function setTargets(levels) {
    targetLevels.current = levels;
    levelsChanged();
  }

  function setAllTargets(level) {
    setTargets(filledLevels(level));
  }

  function moveStatus(event) {
    setStatus((current) => nextStatus(current, event));
  }

  function showError(event, payload) {
    setErrorText(textOf(payload));
    moveStatus(event);
    setAllTargets(kRestLevel);
  }

  return [
    [
      "hotkey:record-start",
      () => {
        moveStatus("hotkey:record-start");
        setIsSpeaking(false);
        setErrorText(null);
        setTranscript(null);
        setPasteStatus("idle");
        setHandsFree(false);
      },
    ],
    ["hotkey:handsfree", () => setHandsFree(true)],
    [
      "hotkey:record-stop",
      () => {
        // From the status of the last render: a stop that finds the page
        // neither recording nor hearing speech leaves the status alone.
        const stopped = nextStatus(renderedStatus.current, "hotkey:record-stop");
        if (stopped !== renderedStatus.current) setStatus(stopped);
        setHandsFree(false);
        setAllTargets(kStoppedLevel);
      },
    ],
    [
      "audio:waveform",
      (payload) => {
        setTargets(levelTargets(payload?.levels, targetLevels.current));
        setIsSpeaking(payload?.is_speaking === true);
      },
    ],
    ["audio:speech-detected", () => moveStatus("audio:speech-detected")],
    ["audio:ready", () => moveStatus("audio:ready")],
    [
      "transcription:done",
      (payload) => {
        setTranscript(transcriptOf(payload));
        moveStatus("transcription:done");
        setAllTargets(kRestLevel);
        setIsSpeaking(false);
      },
    ],
    ["transcription:skip", (payload) => showError("transcription:skip", payload)],
    ["transcription:error", (payload) => showError("transcription:error", payload)],
    ["audio:error", (payload) => showError("audio:error", payload)],
    [
      "transcription:empty",
      () => {
        moveStatus("transcription:empty");
        setIsSpeaking(false);
        setAllTargets(kRestLevel);
      },
    ],
    [
      "paste:done",
      () => {
        setPasteStatus("done");
        setTimeout(() => setPasteStatus("idle"), kPasteDoneMs);
      },
    ],
    [
      "paste:error",
      () => {
        setPasteStatus("error");
        setTimeout(() => setPasteStatus("idle"), kPasteErrorMs);
      },
    ],
    [
      "usage:update",
      (payload) => {
        const next = usageOf(payload);
        if (next) setUsage(next);
      },
    ],
    ["mic:muted", (payload) => setMicMuted(payload === true)],
    [
      "update:available",
      (payload) => {
        setAvailableUpdate(updateOf(payload));
        setDownloading(false);
      },
    ],
    ["update:downloading", () => setDownloading(true)],
    ["update:none", () => showNote("✓ Você já está na versão mais recente")],
    ["update:error", () => showNote("Não foi possível verificar atualizações")],
  ];
}

function StatusDot({ status, configured }) {
  return <span className={`status-dot ${configured ? status : "unconfigured"}`} aria-hidden="true" />;
}

export default function App() {
  const [appVersion, setAppVersion] = useState("...");
  const [status, setStatus] = useState("idle");
  const [bars, setBars] = useState(() => filledLevels(kRestLevel));
  const [isSpeaking, setIsSpeaking] = useState(false);
  const [transcript, setTranscript] = useState(null);
  const [errorMessage, setErrorText] = useState(null);
  const [configStatus, setConfigStatus] = useState(null);
  const [devices, setDevices] = useState([]);
  const [pasteStatus, setPasteStatus] = useState("idle");
  const [showOnboarding, setShowOnboarding] = useState(false);
  const [usage, setUsage] = useState(null);
  const [handsFree, setHandsFree] = useState(false);
  const [availableUpdate, setAvailableUpdate] = useState(null);
  const [micMuted, setMicMuted] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const [note, setNote] = useState(null);
  const [vocabularyOpen, setVocabularyOpen] = useState(false);

  const targetLevels = useRef(filledLevels(kRestLevel));
  const noteTimer = useRef(0);
  const renderedStatus = useRef(status);
  useLayoutEffect(() => {
    renderedStatus.current = status;
  });

  function showNote(text) {
    setNote(text);
    clearTimeout(noteTimer.current);
    noteTimer.current = setTimeout(() => setNote(null), kNoteMs);
  }

  useEffect(() => {
    invoke("get_app_version").then(
      (version) => setAppVersion(typeof version === "string" ? version : "?"),
      (error) => {
        logFailure("[início]", error);
        setAppVersion("?");
      },
    );
    invoke("get_audio_devices").then(
      (answer) => setDevices(devicesOf(answer)),
      (error) => logFailure("[início]", error),
    );
    invoke("get_config_status").then(
      (answer) => setConfigStatus(configStatusOf(answer)),
      (error) => logFailure("[início]", error),
    );
    const animation = startLevelAnimation(targetLevels, setBars);
    const stopListening = listenAll(
      nativeEventHandlers({
        setStatus, setIsSpeaking, setErrorText, setTranscript, setPasteStatus, setHandsFree, setUsage,
        setMicMuted, setAvailableUpdate, setDownloading, showNote, targetLevels, renderedStatus,
        levelsChanged: animation.wake,
      }),
    );
    invoke("get_usage").then(
      (answer) => setUsage(usageOf(answer)),
      (error) => logFailure("[início]", error),
    );
    return () => {
      animation.stop();
      stopListening();
    };
    // The handlers only touch setters and refs: made once, they serve for good
    // (showNote too, through its ref).
  }, []);

  const needsConfig = configStatus !== null && !configStatus.has_config;
  const needsSignIn = configStatus !== null && configStatus.has_config && !configStatus.has_jwt;
  const needsAuthUI = (needsConfig || needsSignIn) && (status === "idle" || status === "error") && !transcript;
  const configured = !needsConfig && !needsSignIn;
  const projectUrl = configStatus?.supabase_url ?? null;
  const anonKey = configStatus?.anon_key ?? null;
  const supabase = !needsConfig && projectUrl && anonKey ? clientFor(projectUrl, anonKey) : null;

  useSessionHandOver(projectUrl, anonKey, { setConfigStatus, setStatus, setErrorText });

  useEffect(() => {
    if (configStatus?.has_config && configStatus.has_jwt && needsOnboarding()) setShowOnboarding(true);
  }, [configStatus]);

  // The window takes the keyboard focus only while something needs typing,
  // so that a click here never steals it from where the user dictates.
  const mayTakeFocus = needsAuthUI || vocabularyOpen;
  useEffect(() => {
    setWindowFocusable(mayTakeFocus).catch((error) => logFailure("[janela]", error));
  }, [mayTakeFocus]);

  function installUpdate() {
    setDownloading(true);
    invoke("install_update").catch((error) => {
      setDownloading(false);
      showNote(`Falha ao atualizar: ${errorText(error)}`);
    });
  }

  const active = isActive(status);
  const busy = status === "processing" || status === "transcribing";
  const idleWithoutTranscript = status === "idle" && !transcript;
  const overLimit = usage !== null && usage.words > usage.limit;

  return (
    <div className="app" onMouseDown={mayTakeFocus ? undefined : (event) => event.preventDefault()}>
      <header className="header">
        <div className="logo">
          <img className="logo-img" src="/logo.svg" alt="" />
          <span className="logo-text">Murmo</span>
          <span className="badge">v{appVersion}</span>
        </div>
        <div className="header-right">
          <StatusDot status={status} configured={configured} />
        </div>
      </header>

      {availableUpdate && (
        <div className="update-banner" role="status">
          <span className="update-text">
            Nova versão <strong>{availableUpdate.version}</strong> disponível
          </span>
          <button type="button" className="update-btn" disabled={downloading} onClick={installUpdate}>
            {downloading ? "Baixando…" : "Atualizar agora"}
          </button>
        </div>
      )}
      {note && (
        <div className="update-note" role="status" aria-live="polite">
          {note}
        </div>
      )}
      {micMuted && (
        <div className="mic-muted-banner" role="alert">
          🔇 Seu microfone está <strong>mudo no Windows</strong> — o ditado vai captar silêncio. Reative no ícone de som
          da barra de tarefas (ou na tecla de mute do teclado).
        </div>
      )}

      <main className="main">
        <div className={`visualizer-wrap ${status}${isSpeaking ? " speaking" : ""}`}>
          <VisualizerOrb bars={bars} status={status} isSpeaking={isSpeaking} />
          {busy && <Spinner />}
        </div>
        <div className="status-block">
          <p key={status} className="status-label">
            {kStatusLabels[status]}
          </p>
          <p key={`${status}-${handsFree}`} className="status-hint">
            {statusHint(status, handsFree)}
          </p>
        </div>
        {transcript && (status === "done" || status === "idle") && (
          <TranscriptCard transcript={transcript} pasteStatus={pasteStatus} />
        )}
        {errorMessage && status === "error" && (
          <div className="error-card" role="alert" aria-live="assertive">
            <div className="error-row">
              <AlertIcon />
              <span className="error-title">Erro</span>
            </div>
            <p className="error-msg">{errorMessage}</p>
          </div>
        )}
        {needsAuthUI && <AuthCard needsConfig={needsConfig} supabase={supabase} projectUrl={projectUrl} />}
        {showOnboarding && idleWithoutTranscript && !needsAuthUI && (
          <OnboardingCard onDismiss={() => setShowOnboarding(false)} />
        )}
        {devices.length > 0 && idleWithoutTranscript && !needsAuthUI && !showOnboarding && (
          <div className="device-card">
            <MicIcon />
            <span className="device-name">{devices[0]}</span>
          </div>
        )}
        {usage && !needsAuthUI && !showOnboarding && (
          <div className="usage-area">
            <span className={`usage-chip${overLimit ? " over" : ""}`}>
              📝 {formatCount(usage.words)} / {formatCount(usage.limit)} palavras esta semana
            </span>
            {overLimit && (
              <div className="usage-banner" role="alert">
                ⚠️ Você passou do limite semanal gratuito — a transcrição pode ficar mais lenta até segunda-feira.
              </div>
            )}
          </div>
        )}
        {!needsAuthUI && !showOnboarding && idleWithoutTranscript && (
          <VocabularyPanel onOpenChange={setVocabularyOpen} />
        )}
      </main>

      {pasteStatus === "error" && (
        <div className="paste-popup" role="alert" aria-live="assertive">
          <span className="paste-popup-icon">!</span>
          <div>
            <p className="paste-popup-title">Auto-paste falhou</p>
            <p className="paste-popup-sub">Use o botão "Copiar" no card abaixo</p>
          </div>
        </div>
      )}

      <footer className="footer">
        <div className="shortcut-pill">
          <kbd>Ctrl</kbd>
          <span className="plus">+</span>
          <kbd>Shift</kbd>
        </div>
        <p className="footer-hint">{active ? "Solte para finalizar" : "Segure para ditar"}</p>
      </footer>
    </div>
  );
}
