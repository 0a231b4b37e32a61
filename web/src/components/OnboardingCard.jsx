import { useState } from "react";
import { logFailure, minimizeWindow } from "../bridge.js";
import { showWhole } from "../reveal.js";
import { InfoIcon } from "./icons.jsx";

export const kOnboardedKey = "murmo:onboarded-v2";

// Unreadable storage counts as onboarded: better no guide than one on every
// start.
export function needsOnboarding() {
  try {
    return window.localStorage.getItem(kOnboardedKey) !== "1";
  } catch {
    return false;
  }
}

function markOnboarded() {
  try {
    window.localStorage.setItem(kOnboardedKey, "1");
  } catch {
    // The guide then comes again at the next start.
  }
}

function Keys() {
  return (
    <>
      <kbd>Ctrl</kbd> + <kbd>Shift</kbd>
    </>
  );
}

function Guide({ onContinue }) {
  return (
    <div className="onboard-card guide-card">
      <div className="onboard-title">
        <img src="/logo.svg" alt="" width="22" height="22" />
        <span>Bem-vindo ao Murmo 👋</span>
      </div>
      <ul className="guide-list">
        <li className="guide-item">
          <span className="guide-emoji">🎙️</span>
          <span>
            <strong>Ditado por voz</strong> — segure <Keys />, fale e solte: o texto aparece onde você estava digitando.
          </span>
        </li>
        <li className="guide-item">
          <span className="guide-emoji">🖐️</span>
          <span>
            <strong>Mãos-livres</strong> — toque <Keys /> <strong>2 vezes rápidas</strong> e fale sem segurar nada (a
            bolinha fica preta). Quando terminar, toque <Keys /> mais uma vez.
          </span>
        </li>
        <li className="guide-item">
          <span className="guide-emoji">🔮</span>
          <span>
            <strong>Bolinha flutuante</strong> — mora no canto da tela. Deixe o mouse parado em cima (meio segundo) para
            abrir o menu; <strong>segure e arraste</strong> para movê-la aonde quiser.
          </span>
        </li>
        <li className="guide-item">
          <span className="guide-emoji">🎾</span>
          <span>
            <strong>Tênis</strong> — rebata a bola e faça sequências; seu recorde fica salvo.
          </span>
        </li>
        <li className="guide-item">
          <span className="guide-emoji">🌊</span>
          <span>
            <strong>Ímã ferrofluido</strong> — arraste o fluido magnético e colete as estrelas ⭐.
          </span>
        </li>
        <li className="guide-item">
          <span className="guide-emoji">🏓</span>
          <span>
            <strong>Pong</strong> — quebre os blocos (mouse ou setas <kbd>←</kbd>
            <kbd>→</kbd>) e não deixe a bola cair. Cada nível fica mais rápido!
          </span>
        </li>
        <li className="guide-item">
          <span className="guide-emoji">🎮</span>
          <span>
            <strong>Nos jogos</strong> — <kbd>ESC</kbd> sai na hora • ⠿ arrasta o menu • troque de jogo pelos botões do
            topo.
          </span>
        </li>
        <li className="guide-item">
          <span className="guide-emoji">📌</span>
          <span>
            <strong>Bandeja</strong> — o ícone perto do relógio copia/cola a última transcrição e abre os joguinhos.
          </span>
        </li>
      </ul>
      <div className="onboard-actions">
        <button type="button" className="auth-btn primary" onClick={onContinue}>
          Continuar →
        </button>
      </div>
    </div>
  );
}

export function OnboardingCard({ onDismiss }) {
  const [stage, setStage] = useState("guide");
  const [closing, setClosing] = useState(false);

  // The card goes whether or not the window would minimize.
  async function minimizeAndStart() {
    setClosing(true);
    markOnboarded();
    try {
      await minimizeWindow();
    } catch (error) {
      logFailure("[janela]", error);
    }
    onDismiss();
  }

  if (stage === "guide") return <Guide onContinue={() => setStage("minimize")} />;
  return (
    <div className="onboard-card" ref={showWhole}>
      <div className="onboard-title">
        <InfoIcon />
        <span>Antes de começar</span>
      </div>
      <p className="onboard-desc">
        Minimize esta janela e segure <kbd>Ctrl</kbd>
        <span className="plus">+</span>
        <kbd>Shift</kbd> em qualquer lugar que você esteja digitando. Com o Murmo em primeiro plano, o atalho pode parar
        de funcionar — por isso ele deve ficar minimizado enquanto você dita.
      </p>
      <div className="onboard-actions">
        <button
          type="button"
          className="auth-btn ghost"
          disabled={closing}
          onClick={() => {
            markOnboarded();
            onDismiss();
          }}
        >
          Entendi
        </button>
        <button type="button" className="auth-btn primary" disabled={closing} onClick={minimizeAndStart}>
          Minimizar e começar
        </button>
      </div>
    </div>
  );
}
