// The assistant page: the user's chat threads on the left, the chosen thread's messages on the
// right. Choosing a thread makes it the core's active one, so the next held-key request continues
// it; "New" clears it. Replies are model-written, so they go through the markdown reader only.
import { useEffect, useRef, useState } from 'react';
import { keloListThreads, keloSetActiveThread, keloThreadMessages } from '../../shell/commandWrappers';
import { MarkdownView } from '../MarkdownView';
import { KeyCap } from '../SummaryDocument';
import { asDetail, asThreads, detailTitle, entryTitle, filterThreads, keyLabels, threadTime, type ThreadDetail, type ThreadEntry } from './keloRules';
import './keloPage.css';

const Sparkles = ({ size = 14 }: { size?: number }) => (
  <svg width={size} height={size} viewBox="0 0 24 24" fill="currentColor" aria-hidden="true">
    <path d="M12 2l1.9 5.6L19.5 9.5l-5.6 1.9L12 17l-1.9-5.6L4.5 9.5l5.6-1.9z" />
    <path d="M19 14l.9 2.6 2.6.9-2.6.9L19 21l-.9-2.6-2.6-.9 2.6-.9z" opacity=".8" />
  </svg>
);

// Without a display (input monitoring off) the program cannot watch the keyboard, and this
// voice-only page has no other way in: it says so instead of offering keys that do nothing.
export function noDisplayNotice(holdKey: string): string {
  return `Kelo is voice-only: you talk to it by holding ${holdKey}. This session has no display, so Tolvane cannot watch the keyboard and the key does nothing here. Start Tolvane in a desktop session to talk to Kelo.`;
}

export function KeloView({ platform, hotkeyUnavailable = false }: { platform?: string | null; hotkeyUnavailable?: boolean }) {
  const keys = keyLabels(platform);
  const [threads, setThreads] = useState<ThreadEntry[]>([]);
  const [loadingThreads, setLoadingThreads] = useState(true);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [detail, setDetail] = useState<ThreadDetail | null>(null);
  const [loadingMessages, setLoadingMessages] = useState(false);
  const [search, setSearch] = useState('');
  const live = useRef(true);
  // Only the latest choice may fill the right side.
  const choice = useRef(0);

  const open = async (threadId: string) => {
    const mine = ++choice.current;
    setActiveId(threadId);
    setLoadingMessages(true);
    void keloSetActiveThread(threadId);
    const answer = asDetail(await keloThreadMessages(threadId));
    if (!live.current || mine !== choice.current) return;
    setDetail(answer);
    setLoadingMessages(false);
  };

  const startNew = () => {
    choice.current += 1;
    setActiveId(null);
    setDetail(null);
    setLoadingMessages(false);
    void keloSetActiveThread(null);
  };

  useEffect(() => {
    live.current = true;
    void (async () => {
      const list = asThreads(await keloListThreads());
      if (!live.current) return;
      setThreads(list);
      setLoadingThreads(false);
      if (list.length > 0) void open(list[0].id);
    })();
    return () => {
      live.current = false;
    };
    // Read once per visit: the page does not follow new conversations while it stays open.
  }, []);

  const shown = filterThreads(threads, search);
  const active = threads.find((t) => t.id === activeId);
  const now = Date.now();
  const messages = detail?.messages ?? [];

  return (
    <div className="kelo-page" data-testid="kelo" data-active-thread={activeId ?? ''}>
      <div className="kelo-page-frame">
        <header className="kelo-page-head">
          <span className="kelo-page-mark" aria-hidden="true">
            <Sparkles size={18} />
          </span>
          <div className="kelo-page-titles">
            <h1>Kelo</h1>
            <p>Your Tolvane ⇄ Kelo chats</p>
          </div>
          <div className="kelo-page-hints" data-testid="kelo-hints">
            <span>
              <KeyCap label={keys.hold} /> same chat
            </span>
            <span>
              <KeyCap label={keys.newChat} /> new chat
            </span>
          </div>
          <span className="kelo-page-badge" title="The Kelo channel is limited to approved PRAVIK accounts">
            Approved accounts only
          </span>
        </header>
        {hotkeyUnavailable && (
          <p className="kelo-page-notice" role="note" data-testid="kelo-no-display">
            {noDisplayNotice(keys.hold)}
          </p>
        )}

        <div className="kelo-page-body">
          <aside className="kelo-threads" aria-label="Chats">
            <div className="kelo-threads-head">
              <h2>Chats</h2>
              <button type="button" className="kelo-new" onClick={startNew}>
                New
              </button>
            </div>
            <input
              className="kelo-search"
              type="search"
              placeholder="Search chats…"
              aria-label="Search chats"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
            {loadingThreads ? (
              <ul className="kelo-thread-list" aria-busy="true">
                {Array.from({ length: 7 }, (_, i) => (
                  <li key={i} className="skeleton kelo-skel-thread" aria-hidden="true" />
                ))}
              </ul>
            ) : threads.length === 0 ? (
              <div className="kelo-threads-empty">
                <p>No chats yet.</p>
                <p>
                  Hold {keys.hold} and speak to start one.
                </p>
              </div>
            ) : shown.length === 0 ? (
              <div className="kelo-threads-empty">
                <p>No chats match your search.</p>
              </div>
            ) : (
              <ul className="kelo-thread-list">
                {shown.map((thread) => (
                  <li key={thread.id}>
                    <button
                      type="button"
                      className={`kelo-thread${thread.id === activeId ? ' kelo-thread--active' : ''}`}
                      aria-current={thread.id === activeId ? 'true' : undefined}
                      onClick={() => void open(thread.id)}
                    >
                      <span className="kelo-thread-line">
                        <span className="kelo-thread-title">{entryTitle(thread)}</span>
                        <span className="kelo-thread-time">{threadTime(thread, now)}</span>
                      </span>
                      {thread.preview ? <span className="kelo-thread-preview">{thread.preview}</span> : null}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </aside>

          <section className="kelo-reader" aria-label="Messages">
            <div className="kelo-reader-title">{detailTitle(detail, active)}</div>
            <div className="kelo-reader-body">
              {loadingMessages ? (
                <div className="kelo-bubbles" aria-busy="true">
                  {[0, 1, 2, 3].map((i) => (
                    <div key={i} className={`skeleton kelo-skel-bubble${i % 2 === 0 ? ' kelo-skel-bubble--user' : ''}`} aria-hidden="true" />
                  ))}
                </div>
              ) : messages.length === 0 ? (
                <div className="kelo-reader-empty">
                  <span className="kelo-page-mark kelo-page-mark--large" aria-hidden="true">
                    <Sparkles size={22} />
                  </span>
                  <h3>{activeId ? 'No messages yet' : 'Start a new chat'}</h3>
                  <p>
                    Hold <KeyCap label={keys.hold} /> and speak to {activeId ? 'continue this chat' : 'begin'}.
                  </p>
                </div>
              ) : (
                <ol className="kelo-bubbles">
                  {messages.map((message) =>
                    message.role === 'user' ? (
                      <li key={message.id} className="kelo-bubble kelo-bubble--user" data-role="user">
                        {message.content}
                      </li>
                    ) : (
                      <li key={message.id} className="kelo-bubble kelo-bubble--assistant" data-role="assistant">
                        <span className="kelo-page-mark kelo-page-mark--small" aria-hidden="true">
                          <Sparkles size={10} />
                        </span>
                        <MarkdownView text={message.content} className="kelo-reply" />
                      </li>
                    ),
                  )}
                </ol>
              )}
            </div>
            <p className="kelo-reader-foot">
              Hold {keys.hold} to continue this chat · {keys.newChat} to start a new one
            </p>
          </section>
        </div>
      </div>
    </div>
  );
}
