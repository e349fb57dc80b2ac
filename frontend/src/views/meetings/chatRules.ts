// The chat panel's pure rules: request ids, streamed pieces and the line under an answer.
import type { MeetingChatResult } from './meetingTypes';

export interface ChatMessage {
  role: 'user' | 'assistant';
  text: string;
  streaming: boolean;
  meta: string | null;
}

export function makeRequestId(now: number = Date.now(), random: () => number = Math.random): string {
  return `${now}-${random().toString(36).slice(2)}`;
}

export function chatMeta(result: MeetingChatResult): string {
  const seconds = (typeof result.latency_ms === 'number' ? result.latency_ms : 0) / 1000;
  return `${result.transcript_source ?? ''} · ${result.model ?? ''} · ${seconds.toFixed(1)}s`;
}

const isStreaming = (m: ChatMessage | undefined) => m?.role === 'assistant' && m.streaming;

// A delta counts only for the question it belongs to, and only while its answer still streams.
export function applyDelta(messages: ChatMessage[], requestId: string, payload: unknown): ChatMessage[] {
  const p = payload as { request_id?: unknown; delta?: unknown } | null;
  if (!p || p.request_id !== requestId || typeof p.delta !== 'string') return messages;
  const last = messages[messages.length - 1];
  if (!isStreaming(last)) return messages;
  return [...messages.slice(0, -1), { ...last, text: last.text + p.delta }];
}

export function finishAnswer(messages: ChatMessage[], result: MeetingChatResult): ChatMessage[] {
  const last = messages[messages.length - 1];
  if (!isStreaming(last)) return messages;
  return [...messages.slice(0, -1), { role: 'assistant', text: result.answer ?? '', streaming: false, meta: chatMeta(result) }];
}

export function dropStreaming(messages: ChatMessage[]): ChatMessage[] {
  return isStreaming(messages[messages.length - 1]) ? messages.slice(0, -1) : messages;
}
