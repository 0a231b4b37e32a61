import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { errorText, invoke } from "../bridge.js";
import { termsOf } from "../payloads.js";
import { showWhole } from "../reveal.js";

const kTermMaxLength = 80;
const kAlreadyListed = "Esse termo já está na lista.";

// onOpenChange tells the page root whether the panel is open (false again
// when the panel goes), so the window may take the focus while it is.
export function VocabularyPanel({ onOpenChange }) {
  const [terms, setTerms] = useState([]);
  const [termInput, setTermInput] = useState("");
  const [adding, setAdding] = useState(false);
  const [error, setError] = useState(null);
  const [vocabularyOpen, setVocabularyOpen] = useState(false);
  // The term of the last add, whose row is brought into view when it comes.
  const [addedTerm, setAddedTerm] = useState(null);
  const panel = useRef(null);

  useEffect(() => {
    onOpenChange(vocabularyOpen);
  }, [vocabularyOpen, onOpenChange]);
  useEffect(() => () => onOpenChange(false), [onOpenChange]);
  // The open panel grows below the toggle as its list and error line come:
  // it is kept whole in view.
  useLayoutEffect(() => {
    if (vocabularyOpen) showWhole(panel.current);
  }, [vocabularyOpen, terms, error]);

  function reloadTerms() {
    return invoke("list_vocabulary_terms").then(
      (answer) => {
        setTerms(termsOf(answer));
        setError(null);
      },
      (failure) => setError(errorText(failure)),
    );
  }

  function toggle() {
    const open = !vocabularyOpen;
    setVocabularyOpen(open);
    setAddedTerm(null);
    if (open) reloadTerms();
  }

  async function addTerm(event) {
    event.preventDefault();
    const termo = termInput.trim();
    if (!termo || adding) return;
    setAdding(true);
    try {
      await invoke("add_vocabulary_term", { termo, contexto: null });
      setTermInput("");
      setAddedTerm(termo);
      await reloadTerms();
      setError(null);
    } catch (failure) {
      const text = errorText(failure);
      // The native side passes the backend's status on: 409 is a term that
      // is already listed.
      setError(text.includes("409") ? kAlreadyListed : text);
    } finally {
      setAdding(false);
    }
  }

  function removeTerm(id) {
    invoke("remove_vocabulary_term", { id }).then(
      () => setTerms((shown) => shown.filter((term) => term.id !== id)),
      (failure) => setError(errorText(failure)),
    );
  }

  const count = !vocabularyOpen && terms.length > 0 ? ` (${terms.length})` : "";
  return (
    <div className="vocab-panel" ref={panel}>
      <button type="button" className="vocab-toggle" aria-expanded={vocabularyOpen} onClick={toggle}>
        {`📖 Léxico pessoal${count}`}
      </button>
      {vocabularyOpen && (
        <div className="vocab-body">
          <p className="vocab-hint">Nomes, siglas e termos da sua área — a transcrição passa a acertá-los.</p>
          <form className="vocab-form" onSubmit={addTerm}>
            <label htmlFor="vocab-input" className="sr-only">
              Novo termo
            </label>
            <input
              id="vocab-input"
              className="vocab-input"
              placeholder="ex.: Lívia Prado"
              maxLength={kTermMaxLength}
              autoComplete="off"
              value={termInput}
              onChange={(event) => setTermInput(event.target.value)}
            />
            <button type="submit" className="vocab-add" disabled={!termInput.trim() || adding}>
              {adding ? "…" : "Adicionar"}
            </button>
          </form>
          {error && (
            <p className="vocab-erro" role="alert">
              {error}
            </p>
          )}
          {terms.length === 0 ? (
            <p className="vocab-vazio">Nenhum termo ainda.</p>
          ) : (
            <ul className="vocab-list">
              {terms.map((term) => (
                <li key={term.id} className="vocab-item" ref={term.termo === addedTerm ? showWhole : null}>
                  <span className="vocab-termo">{term.termo}</span>
                  <button
                    type="button"
                    className="vocab-remove"
                    title={`Remover "${term.termo}"`}
                    aria-label={`Remover ${term.termo}`}
                    onClick={() => removeTerm(term.id)}
                  >
                    ✕
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
