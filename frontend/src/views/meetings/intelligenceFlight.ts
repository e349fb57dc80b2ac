// Summary generations outlive the panel that started them: a meeting reopened during one shows it
// and takes its result. Both maps live as long as the front end runs.
import { meetingCommands } from './meetingCommands';
import type { MeetingIntelligenceResult } from './meetingTypes';

export const intelligenceInFlight = new Map<string, Promise<MeetingIntelligenceResult>>();
export const reanalysisContexts = new Map<string, string>();

// One generation per meeting at a time: a second request gets the running call.
export function generateIntelligenceOnce(
  meetingId: string,
  context: string,
  generate: (id: string, context: string | null) => Promise<MeetingIntelligenceResult> = meetingCommands.generate,
): Promise<MeetingIntelligenceResult> {
  const running = intelligenceInFlight.get(meetingId);
  if (running) return running;
  const trimmed = context.trim();
  const call = generate(meetingId, trimmed === '' ? null : trimmed);
  intelligenceInFlight.set(meetingId, call);
  const forget = () => {
    if (intelligenceInFlight.get(meetingId) === call) intelligenceInFlight.delete(meetingId);
  };
  call.then(forget, forget);
  return call;
}
