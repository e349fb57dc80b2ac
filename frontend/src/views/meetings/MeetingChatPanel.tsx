// Questions about a meeting (or a digest): the answer grows as the core streams it and is then
// replaced by the final one with where it came from. The conversation lives only here.
import { useEffect, useRef, useState } from 'react';
import { rejectionText } from '../../shell/bridge';
import { Spinner } from '../../shell/icons';
import { subscribeEventReady } from '../../shell/events';
import { RichNoteText } from '../SummaryDocument';
import { applyDelta, dropStreaming, finishAnswer, makeRequestId, type ChatMessage } from './chatRules';
import { SendGlyph } from './glyphs';
import { meetingCommands } from './meetingCommands';
import '../../styles/meeting-chat.css';

export interface MeetingChatPanelProps {
  resetKey: string;
  chatCommand?: string;
  extraArgs?: Record<string, unknown>;
  summary?: string | null;
  transcriptOverride?: string | null;
  notes?: string | null;
  canSend: boolean;
  unavailableLabel?: string;
  emptyHint?: string;
  placeholder?: string;
  onSeek?: (seconds: number) => void;
}

export function ThinkingIndicator() {
  return (
    <span className="meeting-thinking" role="status">
      Tolvane is thinking
      <span className="meeting-thinking-dots" aria-hidden="true">
        {[0, 0.15, 0.3].map((delay) => (
          <span key={delay} className="meeting-thinking-dot animate-bounce" style={{ animationDelay: `${delay}s` }} />
        ))}
      </span>
    </span>
  );
}

export function MeetingChatPanel(props: MeetingChatPanelProps) {
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [input, setInput] = useState('');
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The inputs at the moment of sending, not those of the moment the question was typed.
  const latest = useRef(props);
  latest.current = props;
  const conversation = useRef({ key: props.resetKey, open: true, off: null as null | (() => void) });
  const listRef = useRef<HTMLDivElement>(null);

  // A new conversation, and the end of a running question's stream, on every reset and on close.
  useEffect(() => {
    const c = { key: props.resetKey, open: true, off: null as null | (() => void) };
    conversation.current = c;
    setMessages([]);
    setInput('');
    setError(null);
    setSending(false);
    return () => {
      c.open = false;
      c.off?.();
    };
  }, [props.resetKey]);

  useEffect(() => {
    const list = listRef.current;
    if (list) list.scrollTop = list.scrollHeight;
  }, [messages]);

  const send = async () => {
    const question = input.trim();
    if (question === '' || sending) return;
    const p = latest.current;
    if (!p.canSend) {
      setError(p.unavailableLabel ?? 'Not ready yet.');
      return;
    }
    const requestId = makeRequestId();
    const c = conversation.current;
    const current = () => c.open && conversation.current === c;
    setInput('');
    setError(null);
    setSending(true);
    setMessages((m) => [...m, { role: 'user', text: question, streaming: false, meta: null }, { role: 'assistant', text: '', streaming: true, meta: null }]);
    const off = await subscribeEventReady('meeting-chat-delta', (payload) => {
      if (current()) setMessages((m) => applyDelta(m, requestId, payload));
    });
    c.off = off;
    try {
      if (!current()) return;
      const result = await meetingCommands.chat(p.chatCommand ?? 'meeting_engine_chat', {
        requestId,
        question,
        summary: p.summary ?? null,
        transcriptOverride: p.transcriptOverride ?? null,
        notes: p.notes ?? null,
        ...(p.extraArgs ?? {}),
      });
      if (!current()) return;
      setMessages((m) => finishAnswer(m, result ?? {}));
    } catch (err) {
      if (current()) {
        setError(rejectionText(err));
        setMessages(dropStreaming);
      }
    } finally {
      off();
      if (c.off === off) c.off = null;
      if (current()) setSending(false);
    }
  };

  const canSend = props.canSend;
  return (
    <div className="meeting-chat">
      <div className="meeting-chat-list" ref={listRef} aria-live="polite">
        {messages.length === 0 && <p className="meeting-chat-hint">{props.emptyHint ?? 'Ask about this recording. Answers use the meeting transcript and generated summary.'}</p>}
        {messages.map((m, i) => (
          <div key={i} className="meeting-chat-bubble" data-role={m.role}>
            <span className="meeting-chat-who">{m.role === 'user' ? 'You' : 'Tolvane'}</span>
            {m.role === 'user' ? (
              <p className="meeting-chat-text meeting-chat-text--user">{m.text}</p>
            ) : m.streaming && m.text === '' ? (
              <ThinkingIndicator />
            ) : (
              <div className="meeting-chat-text">
                <RichNoteText text={m.text} onSeek={props.onSeek} />
              </div>
            )}
            {m.meta && <span className="meeting-chat-meta">{m.meta}</span>}
          </div>
        ))}
        {error && (
          <p className="meeting-chat-error" role="alert">
            {error}
          </p>
        )}
      </div>
      <form
        className="meeting-chat-input-row"
        onSubmit={(event) => {
          event.preventDefault();
          void send();
        }}
      >
        <textarea
          className="meeting-chat-input"
          rows={1}
          aria-label="Question"
          placeholder={props.placeholder ?? 'Ask about this meeting…'}
          value={input}
          onChange={(event) => setInput(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
              event.preventDefault();
              void send();
            }
          }}
        />
        <button type="submit" className="btn-primary meeting-chat-send" disabled={input.trim() === '' || sending || !canSend}>
          {sending ? <Spinner size={13} /> : <SendGlyph size={13} />}
          Send
        </button>
      </form>
    </div>
  );
}
