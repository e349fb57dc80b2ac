// The stand-in for the meeting features' language-model provider, for a test of the real program:
// fake-llm-server answers chat completions on 127.0.0.1 (a port of the system's choosing), records
// every request, and ends when its standard input closes, that is when `stop` is called or the test
// process dies.
import { spawn, type ChildProcessByStdio } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import type { Readable, Writable } from 'node:stream';
import { fakeLlmServerPath } from './paths';

// A failure guard for the server's first line, not a pause.
const START_BOUND_MS = 15_000;

// A request as the fake read it; `route` names the meeting feature that asked ("meeting_chat", …).
export interface LlmRequest {
  route: string;
  model: string;
  stream: boolean;
  system_prompt: string;
  user_message: string;
}

export class FakeLlmServer {
  private constructor(
    private readonly child: ChildProcessByStdio<Writable, Readable, null>,
    // "http://127.0.0.1:<port>": the provider's base address, as TOLVANE_DEEPSEEK_BASE_URL takes it.
    readonly baseUrl: string,
  ) {}

  static async start(): Promise<FakeLlmServer> {
    if (!existsSync(fakeLlmServerPath)) throw new Error(`no fake language-model server at ${fakeLlmServerPath}: build fake-llm-server first`);
    const child = spawn(fakeLlmServerPath, ['--port', '0'], { stdio: ['pipe', 'pipe', 'inherit'] });
    const baseUrl = await new Promise<string>((resolveUrl, reject) => {
      const guard = setTimeout(() => reject(new Error('the fake language-model server printed no address')), START_BOUND_MS);
      const early = (code: number | null) => {
        clearTimeout(guard);
        reject(new Error(`the fake language-model server exited early (${code})`));
      };
      child.once('exit', early);
      createInterface({ input: child.stdout }).on('line', (line) => {
        const match = /^listening on (127\.0\.0\.1:\d+)$/.exec(line);
        if (!match) return;
        clearTimeout(guard);
        child.removeListener('exit', early);
        resolveUrl(`http://${match[1]}`);
      });
    });
    return new FakeLlmServer(child, baseUrl);
  }

  async requests(): Promise<LlmRequest[]> {
    const response = await fetch(`${this.baseUrl}/__fake/requests`);
    if (!response.ok) throw new Error(`the fake language-model server refused its requests list (${response.status})`);
    return (await response.json()) as LlmRequest[];
  }

  async stop(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = new Promise((r) => this.child.once('exit', r));
    this.child.stdin.end();
    await exited;
  }
}
